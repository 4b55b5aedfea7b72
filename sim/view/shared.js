// What every part of the page shares: the elements, the robots' colours and names, the camera,
// the last state and world received, the trails, and what the user picked.
export const $ = id => document.getElementById(id);
export const canvas = $("world");
export const ctx = canvas.getContext("2d");
export const showSonar = $("showSonar"), showTrail = $("showTrail"), showOdometry = $("showOdometry");
export const showPulse = $("showPulse"), portFilter = $("portFilter"), kindFilter = $("kindFilter");

// Okabe-Ito first (told apart with most colour vision), then hues spread by the golden angle.
const palette = ["#0072b2", "#d55e00", "#009e73", "#cc79a7", "#e69f00", "#56b4e9", "#f0e442", "#000000"];
export function colorOf(i) {
  if (i < palette.length) return palette[i];
  const hue = Math.round((i - palette.length) * 137.508 + 20) % 360;
  return "hsl(" + hue + ", 70%, " + (i % 2 ? 38 : 52) + "%)";
}
export function robotName(r, k) { return r.name ? r.name : "robot " + k; }

export const page = {
  state: null,     // the last state received
  world: null,     // from /api/world: walls, obstacles, room; its id is the ETag
  selected: null,  // robot index
  driving: null,   // robot index driven from the keyboard
  ghost: null,     // a robot being dragged: {k, x, y, th, refused}
};
// Centre in mm, pixels per mm; `auto`: fitted to the window until the user pans or zooms.
export const view = { cx: 0, cy: 0, scale: 0.1, auto: true, follow: null };
export const trails = new Map();  // robot index -> {first: number of its first point, points: [[x, y], ...]}
export const kTrailGap = 500;     // mm: farther apart, two trail points are not joined (placed, reset)
