// The page's entry: the parts wired together, a handle for tests and tools, and the stream.
import { colorOf, page, trails, view } from "./shared.js";
import { resize, screenToWorld, worldToScreen } from "./camera.js";
import { showMode } from "./panel.js";
import { connect, messageCount, resyncCount } from "./stream.js";
import "./tools.js";

// For tests and tools.
window.robotView = {
  worldToScreen, screenToWorld, colorOf, state: () => page.state, world: () => page.world, messages: messageCount,
  view: () => Object.assign({}, view), selected: () => page.selected, driving: () => page.driving,
  trail: k => (trails.get(k) || { points: [] }).points.slice(), resyncs: resyncCount,
};
resize();
showMode();
connect();
