// The picture: the room, the grid, walls and obstacles, trails, sonar, robots, the dragged ghost.
import { $, canvas, colorOf, ctx, kTrailGap, page, robotName, showOdometry, showSonar, showTrail, trails, view } from "./shared.js";
import { lengthText, niceStep, screenToWorld, worldToScreen } from "./camera.js";

function drawGrid(w, h) {
  const step = niceStep(60 / view.scale);  // lines at least 60 px apart
  const [wx0, wy1] = screenToWorld(0, 0), [wx1, wy0] = screenToWorld(w, h);
  ctx.strokeStyle = "#e3e7ee";
  ctx.lineWidth = 1;
  ctx.beginPath();
  for (let x = Math.ceil(wx0 / step) * step; x <= wx1; x += step) {
    const sx = Math.round(worldToScreen(x, 0)[0]) + 0.5;
    ctx.moveTo(sx, 0); ctx.lineTo(sx, h);
  }
  for (let y = Math.ceil(wy0 / step) * step; y <= wy1; y += step) {
    const sy = Math.round(worldToScreen(0, y)[1]) + 0.5;
    ctx.moveTo(0, sy); ctx.lineTo(w, sy);
  }
  ctx.stroke();
  // Axis labels along the top and the left edge, in the unit of the step.
  ctx.fillStyle = "#5a6477";
  ctx.font = "10px system-ui, sans-serif";
  const label = v => step >= 1000 ? (v / 1000) + " m" : v + " mm";
  ctx.textBaseline = "top";
  for (let x = Math.ceil(wx0 / step) * step; x <= wx1; x += step) {
    ctx.fillText(label(x), worldToScreen(x, 0)[0] + 2, 2);
  }
  for (let y = Math.ceil(wy0 / step) * step; y <= wy1; y += step) {
    ctx.fillText(label(y), 2, worldToScreen(0, y)[1] + 2);
  }
  ctx.textBaseline = "alphabetic";
  // The origin of the world frame: a cross with its x (red) and y (green) directions.
  const [ox, oy] = worldToScreen(0, 0);
  ctx.lineWidth = 2;
  ctx.strokeStyle = "#b3261e";
  ctx.beginPath(); ctx.moveTo(ox - 6, oy); ctx.lineTo(ox + 18, oy); ctx.stroke();
  ctx.strokeStyle = "#17622f";
  ctx.beginPath(); ctx.moveTo(ox, oy + 6); ctx.lineTo(ox, oy - 18); ctx.stroke();
  ctx.fillStyle = "#1d2430";
  ctx.fillText("0, 0", ox + 4, oy + 12);
}

function updateScaleBar() {
  const mm = niceStep(80 / view.scale);  // at least 80 px long
  $("scaleBar").style.width = (mm * view.scale).toFixed(1) + "px";
  $("scaleText").textContent = lengthText(mm);
}

// Trails are drawn on a layer of their own: new points are added to it as they come, and it
// is drawn whole again only when the view changes, a trail was cut short, or once a second
// (so that points beyond the 2,000 kept go), which keeps 35 full trails cheap.
export const layer = { canvas: document.createElement("canvas"), key: "", full: -Infinity, dirty: true, drawn: new Map() };
const layerCtx = layer.canvas.getContext("2d");
// Points from index `from` on, joined on to the one before (already drawn).
function strokeTrail(g, points, from) {
  g.beginPath();
  const start = Math.max(0, from - 1);
  for (let i = start; i < points.length; i++) {
    const [x, y] = points[i];
    const [sx, sy] = worldToScreen(x, y);
    const prev = points[i - 1];
    if (i === start || Math.hypot(x - prev[0], y - prev[1]) > kTrailGap) g.moveTo(sx, sy);
    else g.lineTo(sx, sy);
  }
  g.stroke();
}
function drawTrails(w, h) {
  const dpr = window.devicePixelRatio || 1;
  const key = [view.cx, view.cy, view.scale, w, h, dpr].join();
  const now = performance.now();
  const whole = layer.dirty || key !== layer.key || now - layer.full > 1000;
  if (whole) {
    if (layer.canvas.width !== Math.round(w * dpr) || layer.canvas.height !== Math.round(h * dpr)) {
      layer.canvas.width = Math.round(w * dpr);
      layer.canvas.height = Math.round(h * dpr);
    }
    layerCtx.setTransform(dpr, 0, 0, dpr, 0, 0);
    layerCtx.clearRect(0, 0, w, h);
    layer.drawn.clear();
    layer.key = key;
    layer.full = now;
    layer.dirty = false;
  }
  layerCtx.lineWidth = 2;
  layerCtx.lineJoin = "round";
  trails.forEach((t, k) => {
    const next = t.first + t.points.length;
    const drawn = layer.drawn.has(k) ? layer.drawn.get(k) : t.first;
    if (drawn < next && t.points.length > 0) {
      layerCtx.strokeStyle = colorOf(k);
      strokeTrail(layerCtx, t.points, drawn - t.first);
    }
    layer.drawn.set(k, Math.max(drawn, next));
  });
  ctx.globalAlpha = 0.5;
  ctx.drawImage(layer.canvas, 0, 0, w, h);
  ctx.globalAlpha = 1;
}

function drawRobot(r, k, pose, alpha) {
  const c = colorOf(k);
  const [sx, sy] = worldToScreen(pose.x, pose.y);
  const rad = Math.max(4, page.world.robotRadius * view.scale);
  if (r.stall) {  // stalled: a thick white ring inside a black one, seen on every colour
    const ring = Math.max(3, rad / 4);
    ctx.lineWidth = ring;
    ctx.strokeStyle = "#ffffff";
    ctx.beginPath(); ctx.arc(sx, sy, rad + ring / 2, 0, 2 * Math.PI); ctx.stroke();
    ctx.strokeStyle = "#000000";
    ctx.beginPath(); ctx.arc(sx, sy, rad + 1.5 * ring, 0, 2 * Math.PI); ctx.stroke();
  }
  ctx.globalAlpha = alpha;
  ctx.fillStyle = c;
  ctx.beginPath(); ctx.arc(sx, sy, rad, 0, 2 * Math.PI); ctx.fill();
  ctx.lineWidth = 1;
  ctx.strokeStyle = "#1d2430";
  ctx.stroke();
  ctx.globalAlpha = 1;
  ctx.strokeStyle = k === 7 ? "#f0e442" : "#ffffff";
  ctx.lineWidth = Math.max(1.5, rad / 6);
  ctx.beginPath(); ctx.moveTo(sx, sy);
  ctx.lineTo(sx + rad * Math.cos(pose.th), sy - rad * Math.sin(pose.th)); ctx.stroke();
  if (k === page.selected) {
    ctx.setLineDash([4, 3]);
    ctx.lineWidth = 2;
    ctx.strokeStyle = "#1d2430";
    ctx.beginPath(); ctx.arc(sx, sy, rad + (r.stall ? Math.max(3, rad / 4) * 2 + 4 : 5), 0, 2 * Math.PI); ctx.stroke();
    ctx.setLineDash([]);
  }
  ctx.fillStyle = "#1d2430"; ctx.font = "12px system-ui, sans-serif";
  ctx.fillText(robotName(r, k), sx + rad + 3, sy - rad - 2);
}

export function draw() {
  const w = canvas.clientWidth, h = canvas.clientHeight;
  ctx.clearRect(0, 0, w, h);
  updateScaleBar();
  if (!page.state || !page.world) return;
  if (view.follow !== null && page.state.robots[view.follow]) {
    view.cx = page.state.robots[view.follow].x;
    view.cy = page.state.robots[view.follow].y;
  }
  const room = page.world.room;
  ctx.fillStyle = "#ffffff";
  const [x0, y0] = worldToScreen(room.minX, room.maxY);
  const [x1, y1] = worldToScreen(room.maxX, room.minY);
  ctx.fillRect(x0, y0, x1 - x0, y1 - y0);
  drawGrid(w, h);
  ctx.fillStyle = "#c3cad6";
  ctx.strokeStyle = "#5a6477";
  ctx.lineWidth = 1.5;
  page.world.obstacles.forEach(o => {
    const [a, b] = [worldToScreen(o.min[0], o.max[1]), worldToScreen(o.max[0], o.min[1])];
    ctx.fillRect(a[0], a[1], b[0] - a[0], b[1] - a[1]);
    ctx.strokeRect(a[0], a[1], b[0] - a[0], b[1] - a[1]);
  });
  ctx.strokeStyle = "#1d2430";
  ctx.lineWidth = 3;
  ctx.lineCap = "round";
  ctx.beginPath();
  page.world.walls.forEach(wall => {
    const [a, b] = [worldToScreen(wall.from[0], wall.from[1]), worldToScreen(wall.to[0], wall.to[1])];
    ctx.moveTo(a[0], a[1]); ctx.lineTo(b[0], b[1]);
  });
  ctx.stroke();
  ctx.lineCap = "butt";

  if (showTrail.checked) drawTrails(w, h);
  page.state.robots.forEach((r, k) => {
    const c = colorOf(k);
    if (showOdometry.checked && r.odometryOrigin) {
      const o = r.odometryOrigin;
      const [ox, oy] = worldToScreen(o.x, o.y);
      const len = Math.max(24, 400 * view.scale);
      ctx.strokeStyle = c; ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.moveTo(ox, oy); ctx.lineTo(ox + len * Math.cos(o.heading), oy - len * Math.sin(o.heading));
      ctx.stroke();
      ctx.setLineDash([3, 3]);
      ctx.beginPath();
      ctx.moveTo(ox, oy); ctx.lineTo(ox - len * Math.sin(o.heading), oy - len * Math.cos(o.heading));
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.fillStyle = c;
      ctx.beginPath(); ctx.arc(ox, oy, 3.5, 0, 2 * Math.PI); ctx.fill();
      ctx.font = "10px system-ui, sans-serif";
      ctx.fillText("x", ox + (len + 3) * Math.cos(o.heading), oy - (len + 3) * Math.sin(o.heading));
      ctx.fillText("y", ox - (len + 3) * Math.sin(o.heading), oy - (len + 3) * Math.cos(o.heading));
    }
    if (showSonar.checked && r.sonarRange.length) {
      const cos = Math.cos(r.heading), sin = Math.sin(r.heading);
      page.world.sonarMounts.forEach((m, i) => {
        const range = r.sonarRange[i];
        if (range === undefined) return;
        const mx = r.x + m.x * cos - m.y * sin, my = r.y + m.x * sin + m.y * cos;
        const a = r.heading + m.angle;
        const [sx, sy] = worldToScreen(mx, my);
        const [tx, ty] = worldToScreen(mx + range * Math.cos(a), my + range * Math.sin(a));
        const echo = range < page.world.noEcho;
        ctx.strokeStyle = echo ? "rgba(230, 120, 0, 0.75)" : "rgba(120, 130, 150, 0.25)";
        ctx.lineWidth = 1;
        ctx.beginPath(); ctx.moveTo(sx, sy); ctx.lineTo(tx, ty); ctx.stroke();
        if (echo) { ctx.fillStyle = "#e67800"; ctx.beginPath(); ctx.arc(tx, ty, 2.5, 0, 2 * Math.PI); ctx.fill(); }
      });
    }
    drawRobot(r, k, { x: r.x, y: r.y, th: r.heading }, r.connected ? 1 : 0.55);
  });
  if (page.ghost && page.state.robots[page.ghost.k]) {
    const [gx, gy] = worldToScreen(page.ghost.x, page.ghost.y);
    const rad = Math.max(4, page.world.robotRadius * view.scale);
    ctx.setLineDash([5, 4]);
    ctx.lineWidth = 2;
    ctx.strokeStyle = page.ghost.refused ? "#b3261e" : "#1d2430";
    ctx.beginPath(); ctx.arc(gx, gy, rad, 0, 2 * Math.PI); ctx.stroke();
    ctx.beginPath(); ctx.moveTo(gx, gy); ctx.lineTo(gx + rad * Math.cos(page.ghost.th), gy - rad * Math.sin(page.ghost.th)); ctx.stroke();
    ctx.setLineDash([]);
  }
  if (page.state.paused) {
    ctx.fillStyle = "rgba(29, 36, 48, 0.75)";
    ctx.font = "bold 18px system-ui, sans-serif";
    ctx.fillText("PAUSED", w / 2 - 40, 28);
  }
}
