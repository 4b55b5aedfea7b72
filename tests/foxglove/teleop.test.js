// Driving from Foxglove: off unless asked for, the view's rules when on (a free robot only,
// stopped by the watchdog when the messages stop).
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { Sim, Client, RobotClient } = require("./support");

const twist = (x, z) => new TextEncoder().encode(JSON.stringify({ linear: { x, y: 0, z: 0 }, angular: { x: 0, y: 0, z } }));

function advertise(c, topic) {
  return c.client.advertise({ topic, encoding: "json", schemaName: "geometry_msgs/msg/Twist" });
}

const teleopError = (re) => (s) => s.level === 2 && s.id === "teleop" && re.test(s.message);

test("teleop is off by default: no clientPublish, advertising and publishing refused", async () => {
  const sim = await Sim.start();
  try {
    const c = await Client.connect(sim.url);
    assert.ok(!c.info.capabilities.includes("clientPublish"));
    const status = c.subscribe("/robot0/status");
    const channel = advertise(c, "/robot0/cmd_vel");
    await c.status(teleopError(/teleop is off/), "a refusal of the advertisement");
    // The client library sends nothing on a server without clientPublish: the frame by hand.
    const frame = Buffer.concat([Buffer.from([1, 0, 0, 0, 0]), twist(0.5, 0)]);
    frame.writeUInt32LE(channel, 1);
    c.ws.send(frame);
    await c.status(() => c.statuses.filter(teleopError(/teleop is off/)).length >= 2 || undefined, "a refusal of the message");
    // Ten status messages later the robot still stands.
    const later = await c.nth(status, (c.messages.get(status) || []).length + 10);
    assert.equal(later.data.left_velocity_mm_s, 0);
    assert.equal(later.data.teleop, false);
    c.close();
  } finally {
    await sim.stop();
  }
});

test("teleop on: a free robot drives, and stops within the watchdog once the messages stop", async () => {
  const sim = await Sim.start(["--foxglove-teleop"]);
  try {
    const c = await Client.connect(sim.url);
    assert.ok(c.info.capabilities.includes("clientPublish"));
    const status = c.subscribe("/robot0/status");
    const pose = c.subscribe("/robot0/pose");
    const log = c.subscribe("/log");
    const channel = advertise(c, "/robot0/cmd_vel");
    // Forward at 0.3 m/s and turning at 0.5 rad/s: 300 mm/s and 28.6 deg/s.
    const send = setInterval(() => c.client.sendMessage(channel, twist(0.3, 0.5)), 100);
    let moving;
    try {
      moving = await c.until(status, (s) => s.teleop && s.left_velocity_mm_s > 0, "the robot driven");
      assert.ok(moving.data.right_velocity_mm_s > moving.data.left_velocity_mm_s, "turning left");
      await c.until(pose, (p) => p.pose.position.x > 0.05, "the robot 5 cm on");
    } finally {
      clearInterval(send);
    }
    const stopped = await c.until(status, (s) => !s.teleop && s.left_velocity_mm_s === 0 && s.right_velocity_mm_s === 0, "the watchdog's stop");
    // The watchdog acts about 1 s after the last message; the deadline here is generous.
    assert.ok(stopped.timestamp > moving.timestamp);
    await c.seen(log, (l) => /^watchdog/.test(l.message) && l.level === 3, "the watchdog's warning in the log");
    c.client.sendMessage(channel, twist(0, 0));
    assert.equal(c.statuses.filter((s) => s.level === 2).length, 0, JSON.stringify(c.statuses));
    // Bad messages are refused, each with a line saying why.
    for (const [bytes, re] of [
      [new TextEncoder().encode("{"), /JSON object/],
      [new TextEncoder().encode(JSON.stringify({ linear: { x: "fast" } })), /must be numbers/],
      [twist(5, 0), /within 2000 mm\/s/],
    ]) {
      c.client.sendMessage(channel, bytes);
      await c.status(teleopError(re), `a refusal matching ${re}`);
    }
    advertise(c, "/robot1/cmd_vel");
    await c.status(teleopError(/only \/robotK\/cmd_vel/), "a refusal of a robot that is not there");
    c.close();
  } finally {
    await sim.stop();
  }
});

test("teleop on: a robot held by a client program is refused and does not move", async () => {
  const sim = await Sim.start(["--foxglove-teleop"]);
  try {
    const robot = await RobotClient.open(sim.ports[0]);
    const c = await Client.connect(sim.url);
    const status = c.subscribe("/robot0/status");
    await c.until(status, (s) => s.connected && s.session === "open", "the robot held");
    const channel = advertise(c, "/robot0/cmd_vel");
    c.client.sendMessage(channel, twist(0.3, 0));
    await c.status(teleopError(/a client owns robot 0/), "the refusal");
    const later = await c.nth(status, (c.messages.get(status) || []).length + 10);
    assert.equal(later.data.left_velocity_mm_s, 0);
    assert.equal(later.data.teleop, false);
    robot.close();
    c.close();
  } finally {
    await sim.stop();
  }
});
