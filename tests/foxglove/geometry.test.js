// Where robot-sim says its robots are, in Foxglove's terms (metres, quaternions, frames),
// against the view's /api/state and the world's walls.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { Sim, Client, RobotClient, WORLDS, post } = require("./support");

const yawOf = (q) => 2 * Math.atan2(q.z, q.w);
const wrap = (a) => Math.atan2(Math.sin(a), Math.cos(a));

// a then b, each {x, y, th}.
function compose(a, b) {
  const c = Math.cos(a.th);
  const s = Math.sin(a.th);
  return { x: a.x + c * b.x - s * b.y, y: a.y + s * b.x + c * b.y, th: wrap(a.th + b.th) };
}
const ofTransform = (t) => ({ x: t.translation.x, y: t.translation.y, th: yawOf(t.rotation) });
const ofPose = (p) => ({ x: p.position.x, y: p.position.y, th: yawOf(p.orientation) });

function assertNear(a, b, what, metres = 1e-6) {
  assert.ok(Math.abs(a.x - b.x) <= metres && Math.abs(a.y - b.y) <= metres, `${what}: ${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
  assert.ok(Math.abs(wrap(a.th - b.th)) <= 1e-6, `${what}: heading ${a.th} vs ${b.th}`);
}

// Subscribes to robot K's channels and resolves once its pose stays still over 3 messages.
async function settled(c, k) {
  const subs = {};
  for (const t of ["tf", "pose", "odom_pose", "status"]) subs[t] = c.subscribe(`/robot${k}/${t}`);
  let last;
  let still = 0;
  await c.until(subs.pose, (m) => {
    const same = last && last.x === m.pose.position.x && last.y === m.pose.position.y;
    last = m.pose.position;
    still = same ? still + 1 : 0;
    return still >= 3;
  }, `robot ${k} still`);
  return subs;
}

test("pose, odometry and the transform chain agree with /api/state after a drive and a place", async () => {
  const sim = await Sim.start(["--view", "0", "--robots", "3", "--world", path.join(WORLDS, "office.json")]);
  try {
    const c = await Client.connect(sim.url);
    // Robot 2 is carried (its odometry goes on from where it was), robot 1 driven and stopped.
    let r = await post(sim.view, "/api/robots/2/place", { x: 5500, y: 1200, th: 150 });
    assert.equal(r.status, 200, r.body);
    r = await post(sim.view, "/api/robots/1/drive", { v: 250, w: 25 });
    assert.equal(r.status, 200, r.body);
    const status1 = c.subscribe("/robot1/status");
    await c.until(status1, (s) => s.left_velocity_mm_s !== 0 && s.teleop, "robot 1 moving");
    const pose1 = c.subscribe("/robot1/pose");
    await c.nth(pose1, 8);
    r = await post(sim.view, "/api/robots/1/drive", { v: 0, w: 0 });
    assert.equal(r.status, 200, r.body);
    for (const k of [0, 1, 2]) {
      const subs = await settled(c, k);
      const state = (await sim.state()).robots[k];
      const [tf, pose, odom] = await Promise.all(
        ["tf", "pose", "odom_pose"].map((t) => c.until(subs[t], () => true, `robot ${k} ${t}`)));
      const truth = { x: state.x / 1000, y: state.y / 1000, th: state.heading };
      assertNear(ofPose(pose.data.pose), truth, `robot ${k}'s pose vs /api/state`, 0.001);
      assert.equal(pose.data.frame_id, "world");
      const [worldOdom, odomBase] = tf.data.transforms;
      assert.deepEqual([worldOdom.parent_frame_id, worldOdom.child_frame_id, odomBase.parent_frame_id, odomBase.child_frame_id],
        ["world", `robot${k}/odom`, `robot${k}/odom`, `robot${k}/base_link`]);
      const origin = state.odometryOrigin;
      assertNear(ofTransform(worldOdom), { x: origin.x / 1000, y: origin.y / 1000, th: origin.heading }, `robot ${k}'s odometric origin`, 0.001);
      assertNear(compose(ofTransform(worldOdom), ofTransform(odomBase)), ofPose(pose.data.pose), `robot ${k}'s chain`);
      assert.equal(odom.data.frame_id, `robot${k}/odom`);
      assertNear(ofPose(odom.data.pose), ofTransform(odomBase), `robot ${k}'s odometry pose`);
      if (k > 0) assert.ok(Math.hypot(odomBase.translation.x, odomBase.translation.y) > 0.05 || k === 2, "robot 1 moved");
    }
    c.close();
  } finally {
    await sim.stop();
  }
});

// Distance from p to the segment a-b.
function toSegment(p, a, b) {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const t = Math.max(0, Math.min(1, ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

test("every sonar point lies on a wall of the world, through the transform chain", async () => {
  const sim = await Sim.start(["--view", "0"]);
  try {
    const c = await Client.connect(sim.url);
    const robot = await RobotClient.open(sim.ports[0]);
    const subs = await settled(c, 0);
    const worldSub = c.subscribe("/world");
    const world = (await c.nth(worldSub, 1)).data.entities[0].lines[0].points;
    const walls = [];
    for (let i = 0; i + 1 < world.length; i += 2) walls.push([world[i], world[i + 1]]);
    const sonar = c.subscribe("/robot0/sonar");
    const cloud = (await c.until(sonar, (m) => m.data.length > 0, "sonar echoes")).data;
    const tf = (await c.until(subs.tf, () => true, "transforms")).data.transforms;
    const base = compose(ofTransform(tf[0]), ofTransform(tf[1]));
    assert.equal(cloud.frame_id, "robot0/base_link");
    assert.equal(cloud.point_stride, 12);
    const bytes = Buffer.from(cloud.data, "base64");
    assert.equal(bytes.length % 12, 0);
    const n = bytes.length / 12;
    assert.ok(n >= 8, `${n} echoes in a 6 m x 4 m room`);
    for (let i = 0; i < n; ++i) {
      const local = { x: bytes.readFloatLE(i * 12), y: bytes.readFloatLE(i * 12 + 4), th: 0 };
      const p = compose(base, local);
      const nearest = Math.min(...walls.map(([a, b]) => toSegment(p, a, b)));
      assert.ok(nearest < 0.002, `echo ${i} at ${p.x}, ${p.y} is ${nearest} m off the nearest wall`);
    }
    robot.close();
    c.close();
  } finally {
    await sim.stop();
  }
});
