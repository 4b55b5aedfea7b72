// The side panel: a card for each robot, the recent events and their filters, the mode line
// and the notices.
import { $, colorOf, kindFilter, page, portFilter, robotName, showPulse, view } from "./shared.js";
import { select, toggleDriving } from "./tools.js";

const robotsBox = $("robots"), eventsBox = $("events");
const cards = new Map();   // robot index -> element
const events = new Map();  // seq -> event, the newest 400 kept
const ports = new Set(), kinds = new Set();

function flag(text, on, bad) {
  const s = document.createElement("span");
  s.textContent = text;
  if (bad) s.className = "bad"; else if (on) s.className = "on";
  return s;
}
function hex4(v) { return "0x" + v.toString(16).padStart(4, "0"); }

export function card(r, k) {
  let el = cards.get(k);
  if (!el) {
    el = document.createElement("div");
    el.className = "robot";
    el.dataset.port = r.port;
    el.dataset.index = k;
    el.style.setProperty("--c", colorOf(k));
    el.innerHTML = '<div class="name"></div><div class="pose"></div><div class="vel"></div>' +
        '<div class="flags"></div><div class="more"></div><div class="owner"></div>' +
        '<button class="drive" type="button">Drive from the keyboard</button>';
    el.addEventListener("click", e => { if (!e.target.classList.contains("drive")) select(k); });
    el.querySelector(".drive").addEventListener("click", () => toggleDriving(k));
    robotsBox.appendChild(el);
    cards.set(k, el);
  }
  // Names and addresses come from clients and the command line: text, never markup.
  el.querySelector(".name").textContent = robotName(r, k) + " \u2014 port " + r.port +
      (r.connected ? " \u2014 client " + r.peer : " \u2014 no client");
  el.querySelector(".pose").textContent = "x " + r.x.toFixed(0) + " mm  y " + r.y.toFixed(0) +
      " mm  heading " + (r.heading * 180 / Math.PI).toFixed(1) + "\u00b0";
  el.querySelector(".vel").textContent = "wheels " + r.leftVelocity + " / " + r.rightVelocity +
      " mm/s, battery " + r.battery.toFixed(1) + " V, " + r.statusPerSecond.toFixed(1) +
      " status/s, " + r.commandsPerSecond.toFixed(1) + " commands/s";
  el.querySelector(".flags").replaceChildren(flag(r.connected ? "client" : "no client", r.connected),
      flag("session " + r.session, r.session === "open"), flag("motors", r.motors),
      flag("sonar", r.sonar), flag("sound", r.sound), flag(r.stall ? "stalled" : "not stalled", false, r.stall));
  const o = r.odometryOrigin;
  el.querySelector(".more").textContent =
      "stall and bumpers " + hex4(r.stallBits) + "\nlast command " + (r.lastCommand || "none") +
      "\nstatus packets " + r.statusPerSecond.toFixed(1) + "/s, client commands " +
      r.commandsPerSecond.toFixed(1) + "/s\nodometric origin " + o.x.toFixed(0) + ", " +
      o.y.toFixed(0) + " mm, " + (o.heading * 180 / Math.PI).toFixed(1) + "\u00b0";
  const owner = el.querySelector(".owner");
  owner.textContent = r.connected ? "A client (" + r.peer + ") owns this robot: it is not driven from here." : "";
  owner.classList.toggle("shown", r.connected);
  const drive = el.querySelector(".drive");
  drive.disabled = r.connected;
  drive.classList.toggle("on", page.driving === k);
  drive.textContent = page.driving === k ? "Stop driving (Esc)" : "Drive from the keyboard (D)";
  el.classList.toggle("selected", k === page.selected);
}

function eventKind(e) { return e.event === "packet" ? e.name : e.event; }
function addOption(select, set, value, text) {
  if (set.has(value)) return;
  set.add(value);
  const o = document.createElement("option");
  o.value = value;
  o.textContent = text;
  select.appendChild(o);
}
export function showEvents(list) {
  list.forEach(e => {
    events.set(e.seq, e);
    if (e.port !== undefined) addOption(portFilter, ports, String(e.port), String(e.port));
    addOption(kindFilter, kinds, eventKind(e), eventKind(e));
  });
  while (events.size > 400) events.delete(events.keys().next().value);
  const port = portFilter.value, kind = kindFilter.value;
  const items = [];
  for (const e of Array.from(events.values()).reverse()) {
    if (!showPulse.checked && e.event === "packet" && e.name === "PULSE") continue;
    if (port && String(e.port) !== port) continue;
    if (kind && eventKind(e) !== kind) continue;
    if (items.length >= 80) break;
    const li = document.createElement("li");
    const rest = Object.assign({}, e);
    ["seq", "t", "port", "event"].forEach(k => delete rest[k]);
    const where = document.createElement("span");
    where.className = "port";
    where.textContent = e.t.toFixed(3) + " " + (e.port === undefined ? "-" : e.port) + " ";
    let what = e.event + " " + (Object.keys(rest).length ? JSON.stringify(rest) : "");
    if (e.event === "packet") {
      what = e.name + ("arg" in e ? " " + e.arg : "") + ("text" in e ? " '" + e.text + "'" : "") +
          ("raw" in e ? " " + JSON.stringify(e.raw) : "") + (e.checksum_ok ? "" : " (bad checksum)");
    }
    li.dataset.kind = eventKind(e);
    li.append(where, what);
    items.push(li);
  }
  eventsBox.replaceChildren(...items);
}

export function showMode() {
  const mode = $("mode");
  const r = page.state && page.driving !== null ? page.state.robots[page.driving] : null;
  if (r && r.connected) page.driving = null;
  if (page.driving !== null && r) {
    mode.className = "driving";
    mode.textContent = "Keys drive " + robotName(r, page.driving) +
        ": \u2191 forward, \u2193 back, \u2190 \u2192 turn (hold), space stop, Esc: back to the view keys";
  } else {
    mode.className = "";
    mode.textContent = "Keys: +/\u2212 zoom, arrows pan, F fit" +
        (page.selected !== null ? ", D drive the selected robot (one without a client)" : "") +
        (view.follow !== null ? " \u2014 following " + robotName(page.state.robots[view.follow] || {}, view.follow) : "");
  }
}

let noticeTimer = 0;
export function notice(text) {
  const n = $("notice");
  n.textContent = text;
  n.classList.add("shown");
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => n.classList.remove("shown"), 4000);
}
