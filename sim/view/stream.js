// The live stream from robot-sim: states as they come, the world once, the trails merged, and
// whether robot-sim is reachable.
import { $, page, trails, view } from "./shared.js";
import { fit } from "./camera.js";
import { draw, layer } from "./drawing.js";
import { card, showEvents, showMode } from "./panel.js";

let lastMessage = 0, messages = 0, reachable = false;
export const messageCount = () => messages;
export const resyncCount = () => resyncs;

// Trails come from robot-sim: numbered points, the oldest kept and the ones new since this
// stream's last message, so a reload or a second page shows the same history.
function mergeTrail(k, r) {
  let t = trails.get(k);
  if (!t) trails.set(k, t = { first: r.trailOldest, points: [] });
  if (r.trailOldest > t.first) {
    const dropped = Math.min(t.points.length, r.trailOldest - t.first);
    t.points.splice(0, dropped);
    t.first = r.trailOldest;
    if (dropped > 1 && t.points.length === 0) layer.dirty = true;  // cleared
  }
  const keep = r.trailFrom - t.first;
  if (keep > t.points.length) gapSeen = true;  // a message was skipped (a slow page)
  if (keep < 0 || keep > t.points.length) { t.points = []; t.first = r.trailFrom; layer.dirty = true; }
  else t.points.length = keep;  // the points sent again are the same: nothing to redraw
  for (const p of r.trail) t.points.push(p);
}
// After a gap the whole trails are fetched once; later messages continue from them.
// At most every 5 s: a page too slow for the stream must not add whole states to its load.
let gapSeen = false, resyncing = false, lastResync = -Infinity, resyncs = 0;
async function resyncTrails() {
  if (!gapSeen || resyncing || performance.now() - lastResync < 5000) return;
  gapSeen = false;
  resyncing = true;
  lastResync = performance.now();
  resyncs++;
  try {
    const res = await fetch("/api/state", { cache: "no-store" });
    const whole = await res.json();
    whole.robots.forEach((r, k) => { trails.delete(k); mergeTrail(k, r); });
    layer.dirty = true;
    gapSeen = false;
  } catch (e) {
    gapSeen = true;  // tried again with the next message
  } finally {
    resyncing = false;
  }
}


// The world comes once (it never changes while robot-sim runs); a state names it by id, so
// a page kept open while another robot-sim starts at the same address fetches the new one.
let worldLoading = null;
async function loadWorld(id) {
  if (worldLoading === id) return;
  worldLoading = id;
  try {
    const res = await fetch("/api/world", { cache: "no-cache" });
    if (!res.ok) throw new Error("HTTP " + res.status);
    const w = await res.json();
    w.id = (res.headers.get("ETag") || "").replace(/"/g, "");
    page.world = w;
    layer.dirty = true;
    if (view.auto) fit(); else draw();
  } catch (e) {
    // tried again with the next message
  } finally {
    if (!page.world || page.world.id !== id) worldLoading = null;
  }
}

function onState(s) {
  page.state = s;
  if (!page.world || page.world.id !== s.worldId) loadWorld(s.worldId);
  s.robots.forEach((r, k) => { mergeTrail(k, r); card(r, k); });
  resyncTrails();
  document.body.classList.toggle("paused", s.paused);
  $("pause").textContent = s.paused ? "Resume" : "Pause";
  showEvents(s.events);
  $("clock").textContent = "t = " + s.t.toFixed(1) + " s";
  showMode();
  if (view.auto) fit(); else draw();
}

function setReachable(ok, why) {
  reachable = ok;
  document.body.classList.toggle("down", !ok);
  $("link").classList.toggle("down", !ok);
  $("link").textContent = ok ? "live" : "offline";
  if (!ok) $("offline").textContent = "Cannot reach robot-sim at " + location.host + ": " + why +
      ". The picture below is the last state received; retrying.";
}

export function connect() {
  const source = new EventSource("/api/events");
  source.onopen = () => { lastMessage = performance.now(); };
  source.onmessage = ev => {
    lastMessage = performance.now();
    messages++;
    if (!reachable) setReachable(true);
    onState(JSON.parse(ev.data));
  };
  source.addEventListener("alive", () => { lastMessage = performance.now(); if (!reachable) setReachable(true); });
  source.onerror = () => {
    setReachable(false, "the connection was lost");
    // A new stream starts the trails afresh (its first message holds them whole).
    if (source.readyState === EventSource.CLOSED) { source.close(); setTimeout(connect, 1000); }
  };
}
setInterval(() => {  // a stream that stays open but says nothing counts as lost too
  if (reachable && performance.now() - lastMessage > 3000) setReachable(false, "no update for 3 s");
}, 500);
