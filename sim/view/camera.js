// The camera: world millimetres to screen pixels and back, fitting, zooming, panning.
import { canvas, ctx, page, view } from "./shared.js";
import { draw } from "./drawing.js";

export function worldToScreen(x, y) {
  const w = canvas.clientWidth, h = canvas.clientHeight;
  return [w / 2 + (x - view.cx) * view.scale, h / 2 - (y - view.cy) * view.scale];
}
export function screenToWorld(sx, sy) {
  const w = canvas.clientWidth, h = canvas.clientHeight;
  return [view.cx + (sx - w / 2) / view.scale, view.cy - (sy - h / 2) / view.scale];
}

export function fit() {
  view.auto = true;
  view.follow = null;
  if (!page.state || !page.world) return;
  const r = page.world.room;
  const w = canvas.clientWidth || 1, h = canvas.clientHeight || 1;
  view.cx = (r.minX + r.maxX) / 2;
  view.cy = (r.minY + r.maxY) / 2;
  view.scale = 0.92 * Math.min(w / (r.maxX - r.minX), h / (r.maxY - r.minY));
  draw();
}
export function zoomAt(factor, sx, sy) {
  const [wx, wy] = screenToWorld(sx, sy);
  view.scale = Math.min(5, Math.max(0.005, view.scale * factor));
  const [nx, ny] = screenToWorld(sx, sy);
  if (view.follow === null) { view.cx += wx - nx; view.cy += wy - ny; }
  view.auto = false;
  draw();
}
export function panBy(dx, dy) {  // screen pixels
  view.cx -= dx / view.scale;
  view.cy += dy / view.scale;
  view.auto = false;
  view.follow = null;
  draw();
}
export function resize() {
  const dpr = window.devicePixelRatio || 1;
  canvas.width = Math.round(canvas.clientWidth * dpr);
  canvas.height = Math.round(canvas.clientHeight * dpr);
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  if (view.auto) fit(); else draw();
}

// 1, 2 or 5 times a power of ten, the smallest at least `mm`.
export function niceStep(mm) {
  const p = Math.pow(10, Math.floor(Math.log10(mm)));
  for (const m of [1, 2, 5, 10]) if (m * p >= mm) return m * p;
  return 10 * p;
}
export function lengthText(mm) { return mm >= 1000 ? (mm / 1000) + " m" : mm + " mm"; }
