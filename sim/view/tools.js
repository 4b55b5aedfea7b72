// What the user does: write requests, selecting, driving from the keyboard, dragging robots,
// the buttons.
import { $, canvas, kindFilter, page, portFilter, robotName, showOdometry, showPulse, showSonar, showTrail, view } from "./shared.js";
import { fit, panBy, resize, screenToWorld, worldToScreen, zoomAt } from "./camera.js";
import { draw } from "./drawing.js";
import { card, notice, showEvents, showMode } from "./panel.js";

const keys = { up: false, down: false, left: false, right: false };
const kDriveSpeed = 300, kTurnSpeed = 45;  // mm/s, deg/s from the keyboard
let cursorWorld = null;

// A write request; the answer's one line is shown when it is refused.
async function post(path, body) {
  try {
    const res = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                                    body: JSON.stringify(body || {}) });
    let answer = {};
    try { answer = await res.json(); } catch (e) { /* not JSON: the status says enough */ }
    if (!res.ok) notice(answer.error || ("refused: HTTP " + res.status));
    return res.ok;
  } catch (e) {
    notice("cannot reach robot-sim: " + e.message);
    return false;
  }
}

export function select(k) {
  page.selected = k;
  if (page.driving !== null && page.driving !== k) stopDriving();
  if (page.state) page.state.robots.forEach((r, i) => card(r, i));
  showMode();
  draw();
}
function driveCommand() {
  const v = (keys.up ? kDriveSpeed : 0) - (keys.down ? kDriveSpeed : 0);
  const w = (keys.left ? kTurnSpeed : 0) - (keys.right ? kTurnSpeed : 0);
  return { v, w };
}
function sendDrive() {
  if (page.driving === null) return;
  post("/api/robots/" + page.driving + "/drive", driveCommand()).then(ok => { if (!ok) stopDriving(); });
}
export function toggleDriving(k) {
  if (page.driving === k) { stopDriving(); return; }
  const r = page.state && page.state.robots[k];
  if (r && r.connected) { notice("a client owns " + robotName(r, k) + ": it is not driven from the page"); return; }
  page.selected = k;
  page.driving = k;
  if (page.state) page.state.robots.forEach((rr, i) => card(rr, i));
  showMode();
}
function stopDriving() {
  if (page.driving === null) return;
  const k = page.driving;
  page.driving = null;
  keys.up = keys.down = keys.left = keys.right = false;
  post("/api/robots/" + k + "/drive", { v: 0, w: 0 });
  if (page.state) page.state.robots.forEach((r, i) => card(r, i));
  showMode();
}
// Held keys are sent again well within robot-sim's 1 s drive watchdog.
setInterval(() => {
  const c = driveCommand();
  if (page.driving !== null && (c.v || c.w)) sendDrive();
}, 300);

const arrowKeys = { ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right" };
document.addEventListener("keydown", e => {
  if (e.target instanceof HTMLSelectElement || e.target instanceof HTMLInputElement) return;
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  if (page.driving !== null) {
    if (e.key in arrowKeys) {
      e.preventDefault();
      if (!keys[arrowKeys[e.key]]) { keys[arrowKeys[e.key]] = true; sendDrive(); }
      return;
    }
    if (e.key === " ") {
      e.preventDefault();
      keys.up = keys.down = keys.left = keys.right = false;
      sendDrive();
      return;
    }
    if (e.key === "Escape") { stopDriving(); return; }
  }
  const step = 60;
  switch (e.key) {
    case "+": case "=": zoomAt(1.25, canvas.clientWidth / 2, canvas.clientHeight / 2); break;
    case "-": case "_": zoomAt(0.8, canvas.clientWidth / 2, canvas.clientHeight / 2); break;
    case "ArrowLeft": panBy(step, 0); break;
    case "ArrowRight": panBy(-step, 0); break;
    case "ArrowUp": panBy(0, step); break;
    case "ArrowDown": panBy(0, -step); break;
    case "f": case "F": fit(); break;
    case "d": case "D": if (page.selected !== null) toggleDriving(page.selected); break;
    case "Escape": view.follow = null; page.selected = null; if (page.state) page.state.robots.forEach((r, i) => card(r, i)); showMode(); draw(); break;
    default: return;
  }
  e.preventDefault();
});
document.addEventListener("keyup", e => {
  if (page.driving !== null && e.key in arrowKeys) {
    keys[arrowKeys[e.key]] = false;
    sendDrive();
  }
});

function robotAt(sx, sy) {
  if (!page.state || !page.world) return null;
  const rad = Math.max(8, page.world.robotRadius * view.scale);
  let best = null, bestD = Infinity;
  page.state.robots.forEach((r, k) => {
    const [rx, ry] = worldToScreen(r.x, r.y);
    const d = Math.hypot(sx - rx, sy - ry);
    if (d <= rad && d < bestD) { best = k; bestD = d; }
  });
  return best;
}
function local(e) {
  const b = canvas.getBoundingClientRect();
  return [e.clientX - b.left, e.clientY - b.top];
}

let press = null;  // {x, y (screen), robot: index or null, moved, shift}
canvas.addEventListener("pointerdown", e => {
  const [sx, sy] = local(e);
  press = { x: sx, y: sy, lastX: sx, lastY: sy, robot: robotAt(sx, sy), moved: false, shift: e.shiftKey };
  canvas.setPointerCapture(e.pointerId);
  if (press.robot === null) canvas.classList.add("dragging");
});
canvas.addEventListener("pointermove", e => {
  const [sx, sy] = local(e);
  cursorWorld = screenToWorld(sx, sy);
  $("cursor").textContent = "x " + cursorWorld[0].toFixed(0) + " mm, y " + cursorWorld[1].toFixed(0) + " mm";
  if (!press) {
    canvas.classList.toggle("over-robot", robotAt(sx, sy) !== null);
    return;
  }
  if (Math.hypot(sx - press.x, sy - press.y) > 4) press.moved = true;
  if (press.robot === null) {
    panBy(sx - press.lastX, sy - press.lastY);
  } else if (press.moved) {
    const r = page.state.robots[press.robot];
    // Drag: to the cursor, heading kept; shift-drag: turned in place towards the cursor.
    page.ghost = press.shift
        ? { k: press.robot, x: r.x, y: r.y, th: Math.atan2(cursorWorld[1] - r.y, cursorWorld[0] - r.x) }
        : { k: press.robot, x: cursorWorld[0], y: cursorWorld[1], th: r.heading };
    draw();
  }
  press.lastX = sx; press.lastY = sy;
});
canvas.addEventListener("pointerup", () => {
  const p = press;
  press = null;
  canvas.classList.remove("dragging");
  if (!p || p.robot === null) return;
  if (!p.moved) { select(p.robot); return; }
  const g = page.ghost;
  if (!g) return;
  select(g.k);
  post("/api/robots/" + g.k + "/place",
       { x: Math.round(g.x), y: Math.round(g.y), th: Math.round(g.th * 1800 / Math.PI) / 10 })
      .then(ok => {
        if (ok) { page.ghost = null; draw(); return; }
        g.refused = true;  // shown dashed red where it was refused, for a moment
        draw();
        setTimeout(() => { if (page.ghost === g) { page.ghost = null; draw(); } }, 1500);
      });
});
canvas.addEventListener("pointerleave", () => { if (!press) $("cursor").textContent = "\u2014"; });
canvas.addEventListener("dblclick", e => {
  const k = robotAt(...local(e));
  if (k === null) return;
  view.follow = k;
  view.auto = false;
  select(k);
});
canvas.addEventListener("wheel", e => {
  e.preventDefault();
  const [sx, sy] = local(e);
  zoomAt(e.deltaY < 0 ? 1.15 : 1 / 1.15, sx, sy);
}, { passive: false });
$("zoomIn").addEventListener("click", () => zoomAt(1.25, canvas.clientWidth / 2, canvas.clientHeight / 2));
$("zoomOut").addEventListener("click", () => zoomAt(0.8, canvas.clientWidth / 2, canvas.clientHeight / 2));
$("fit").addEventListener("click", fit);
$("clearTrails").addEventListener("click", () => post("/api/trails/clear"));
$("pause").addEventListener("click", () => post(page.state && page.state.paused ? "/api/resume" : "/api/pause"));
[showSonar, showTrail, showOdometry].forEach(b => b.addEventListener("change", draw));
[showPulse, portFilter, kindFilter].forEach(b => b.addEventListener("change", () => showEvents([])));
window.addEventListener("resize", resize);
