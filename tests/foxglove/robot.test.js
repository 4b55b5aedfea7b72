// robot-foxglove: a robot reached through the library, over TCP to robot-sim and over a
// pseudo-terminal to robot-sim --device, as @foxglove/ws-protocol's client sees it. robot-sim's
// own Foxglove server is the second reader of the same robot: its odometric pose is what the
// status packets carry.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const Ajv = require("ajv");
const schemas = require("@foxglove/schemas/jsonschema");
const { Client, waitFor, DEADLINE } = require("./support");

const ROBOT_SIM = process.env.ROBOT_SIM;
const ROBOT_FOXGLOVE = process.env.ROBOT_FOXGLOVE;

const TOPICS = {
  "/robot/tf": "foxglove.FrameTransforms",
  "/robot/odom_pose": "foxglove.PoseInFrame",
  "/robot/sonar": "foxglove.PointCloud",
  "/robot/status": "robotfoxglove.Status",
  "/log": "foxglove.Log",
};

const twist = (x, z) => new TextEncoder().encode(JSON.stringify({ linear: { x, y: 0, z: 0 }, angular: { x: 0, y: 0, z } }));
const teleopError = (re) => (s) => s.level === 2 && s.id === "teleop" && re.test(s.message);

// A process whose standard error is kept; started once every pattern matched it.
class Proc {
  static async start(binary, args, patterns, what) {
    const p = new Proc();
    p.proc = spawn(binary, args, { stdio: ["ignore", "ignore", "pipe"] });
    p.stderr = "";
    p.exit = new Promise((resolve) => p.proc.on("exit", (code, signal) => resolve({ code, signal })));
    p.proc.stderr.setEncoding("utf8");
    p.proc.stderr.on("data", (chunk) => {
      p.stderr += chunk;
      p.proc.stderr.emit("more");
    });
    p.match = await waitFor(p.proc.stderr, "more", () => {
      const found = patterns.map((re) => re.exec(p.stderr));
      return found.every(Boolean) ? found : undefined;
    }, what).catch((e) => {
      p.proc.kill("SIGKILL");
      throw new Error(`${e.message}: ${p.stderr}`);
    });
    return p;
  }

  async stop(signal = "SIGTERM") {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill(signal);
    return this.ended();
  }

  async ended() {
    let timer;
    const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error("no exit")), DEADLINE)));
    try {
      return await Promise.race([this.exit, late]);
    } catch (e) {
      this.proc.kill("SIGKILL");
      throw e;
    } finally {
      clearTimeout(timer);
    }
  }
}

const FOX = /foxglove on (ws:\/\/\S+)/;

// robot-sim and robot-foxglove on it, over `link` ("tcp" or "pty"); stop() ends them all.
async function rig(link, foxArgs = []) {
  const procs = [];
  const r = { procs };
  let dir = null; // the serial link's pseudo-terminals, removed with the rig
  try {
    let robotArgs;
    if (link === "tcp") {
      const sim = await Proc.start(ROBOT_SIM, ["--port", "0", "--foxglove", "0"], [/listening on \S+ port (\d+)\n/, FOX], "robot-sim");
      procs.push(sim);
      r.sim = sim;
      robotArgs = ["--tcp", `127.0.0.1:${sim.match[0][1]}`];
    } else {
      dir = fs.mkdtempSync(path.join(os.tmpdir(), "robot-foxglove-"));
      const line = await Proc.start("socat", ["-d", "-d", `pty,raw,echo=0,link=${dir}/robot`, `pty,raw,echo=0,link=${dir}/port`],
        [/starting data transfer loop/], "socat's pseudo-terminals");
      procs.push(line);
      const sim = await Proc.start(ROBOT_SIM, ["--device", `${dir}/robot`, "--foxglove", "0"], [/serving on device/, FOX], "robot-sim --device");
      procs.push(sim);
      r.sim = sim;
      robotArgs = ["--serial", `${dir}/port`, "115200"];
    }
    r.simUrl = r.sim.match[1][1];
    r.fox = await Proc.start(ROBOT_FOXGLOVE, [...robotArgs, "--port", "0", ...foxArgs], [FOX], "robot-foxglove");
    procs.push(r.fox);
    r.url = r.fox.match[0][1];
  } catch (e) {
    for (const p of procs.reverse()) await p.stop("SIGKILL");
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  r.stop = async () => {
    for (const p of [...procs].reverse()) await p.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  };
  return r;
}

const position = (m) => m.data.pose.position;
const dist = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
const yawOf = (q) => 2 * Math.atan2(q.z, q.w);
const angleBetween = (a, b) => Math.abs(Math.atan2(Math.sin(a - b), Math.cos(a - b)));

for (const link of ["tcp", "pty"]) {
  test(`over ${link}: the channels, valid messages, and the pose robot-sim's odometry has, within one packet`, async () => {
    const r = await rig(link, ["--foxglove-teleop", "--enable-motors"]);
    try {
      const c = await Client.connect(r.url);
      assert.equal(c.info.name, "robot-foxglove");
      assert.ok(c.info.capabilities.includes("clientPublish"));
      assert.deepEqual(Object.fromEntries([...c.channels.values()].map((ch) => [ch.topic, ch.schemaName])), TOPICS);
      const ajv = new Ajv({ strict: false, allErrors: true });
      const subs = {};
      const validators = new Map();
      for (const ch of c.channels.values()) {
        const schema = JSON.parse(ch.schema);
        if (ch.schemaName.startsWith("foxglove.")) assert.deepEqual(schema, schemas[ch.schemaName.slice(9)], ch.topic);
        subs[ch.topic] = c.subscribe(ch.topic);
        validators.set(subs[ch.topic], [ch.topic, ajv.compile(schema)]);
      }
      const ref = await Client.connect(r.simUrl);
      const refPose = ref.subscribe("/robot0/odom_pose");
      const refStatus = ref.subscribe("/robot0/status");
      const status = subs["/robot/status"], pose = subs["/robot/odom_pose"];
      const first = await c.nth(status, 1);
      assert.equal(first.data.connected, true);
      assert.equal(first.data.link, link === "tcp" ? `tcp ${r.fox.proc.spawnargs[2]}` : `serial ${r.fox.proc.spawnargs[2]}`);
      assert.equal(first.data.motors, true, "--enable-motors");

      // Driven from Foxglove on a curve, then left alone: the teleop watchdog stops it.
      const channel = c.client.advertise({ topic: "/robot/cmd_vel", encoding: "json", schemaName: "geometry_msgs/msg/Twist" });
      const send = setInterval(() => c.client.sendMessage(channel, twist(0.3, 0.4)), 100);
      let moving;
      try {
        moving = await c.until(status, (s) => s.teleop && s.left_velocity_mm_s > 0, "the robot driven");
        assert.ok(moving.data.right_velocity_mm_s > moving.data.left_velocity_mm_s, "turning left");
        await c.until(pose, (p) => Math.hypot(p.pose.position.x, p.pose.position.y) > 0.3, "the robot 30 cm on");
      } finally {
        clearInterval(send);
      }
      await c.until(status, (s) => !s.teleop && s.left_velocity_mm_s === 0 && s.right_velocity_mm_s === 0, "the watchdog's stop");
      await c.seen(subs["/log"], (l) => /watchdog/.test(l.message) && l.level === 3, "the watchdog's line on /log");
      await ref.until(refStatus, (s) => s.left_velocity_mm_s === 0 && s.right_velocity_mm_s === 0, "robot-sim's robot standing");
      const settled = (c.messages.get(pose) || []).length;
      const last = await c.nth(pose, settled + 3);
      const refLast = await ref.nth(refPose, (ref.messages.get(refPose) || []).length + 1);
      assert.equal(c.statuses.filter((s) => s.level === 2).length, 0, JSON.stringify(c.statuses));

      // Standing: the same pose, to the packet's millimetre and angle unit.
      assert.ok(dist(position(last), position(refLast)) < 0.0015, `${JSON.stringify(last.data)} vs ${JSON.stringify(refLast.data)}`);
      assert.ok(angleBetween(yawOf(last.data.pose.orientation), yawOf(refLast.data.pose.orientation)) < 0.003);
      assert.equal(last.data.frame_id, "robot/odom");
      // Moving: every pose lies on robot-sim's odometric path, no further than one status
      // period's travel (100 ms at the top speed seen, 2 mm for the rounding) from a point of it.
      const path = ref.messages.get(refPose).map(position);
      const fastest = Math.max(...c.messages.get(status).map((s) => Math.max(Math.abs(s.data.left_velocity_mm_s), Math.abs(s.data.right_velocity_mm_s))));
      const slack = (fastest * 0.1 + 2) / 1000;
      for (const m of c.messages.get(pose)) {
        const nearest = Math.min(...path.map((p) => dist(p, position(m))));
        assert.ok(nearest <= slack, `${JSON.stringify(position(m))}: ${nearest} m from robot-sim's path (slack ${slack})`);
      }
      // The transform is the pose of the same packet; every message valid against its schema.
      const tfs = c.messages.get(subs["/robot/tf"]);
      const byStamp = new Map(c.messages.get(pose).map((m) => [m.timestamp, m]));
      let matched = 0;
      for (const t of tfs) {
        const [tf] = t.data.transforms;
        assert.equal(tf.parent_frame_id, "robot/odom");
        assert.equal(tf.child_frame_id, "robot/base_link");
        const p = byStamp.get(t.timestamp);
        if (!p) continue;
        ++matched;
        assert.deepEqual(tf.translation, p.data.pose.position);
        assert.deepEqual(tf.rotation, p.data.pose.orientation);
      }
      assert.ok(matched > 10, "transforms and poses of the same packets");
      for (const [sub, list] of c.messages) {
        const [topic, validate] = validators.get(sub);
        let previous = -1n;
        for (const m of list) {
          assert.ok(validate(m.data), `${topic}: ${ajv.errorsText(validate.errors)}: ${m.text}`);
          if (topic !== "/log") assert.ok(m.timestamp > previous, `${topic}: time stamps increase`);
          previous = m.timestamp;
        }
      }
      const sonar = c.messages.get(subs["/robot/sonar"]).at(-1).data;
      assert.equal(sonar.frame_id, "robot/base_link");
      assert.ok(Buffer.from(sonar.data, "base64").length % 12 === 0);
      c.close();
      ref.close();
    } finally {
      await r.stop();
    }
  });
}

test("teleop rows: off by default, refused while the motors are off", async () => {
  const rows = [
    { name: "off", args: [], refusal: /teleop is off: robot-foxglove was started without --foxglove-teleop/, publish: false },
    { name: "motors off", args: ["--foxglove-teleop"], refusal: /the robot's motors are off/, publish: true },
  ];
  for (const row of rows) {
    const r = await rig("tcp", row.args);
    try {
      const c = await Client.connect(r.url);
      assert.equal(c.info.capabilities.includes("clientPublish"), row.publish, row.name);
      const status = c.subscribe("/robot/status");
      const channel = c.client.advertise({ topic: "/robot/cmd_vel", encoding: "json", schemaName: "geometry_msgs/msg/Twist" });
      // The client library sends nothing on a server without clientPublish: the frame by hand.
      const frame = Buffer.concat([Buffer.from([1, 0, 0, 0, 0]), twist(0.5, 0)]);
      frame.writeUInt32LE(channel, 1);
      c.ws.send(frame);
      await c.status(teleopError(row.refusal), `${row.name}: the refusal in ${JSON.stringify(c.statuses)}`);
      if (row.publish) {
        c.client.advertise({ topic: "/robot0/cmd_vel", encoding: "json", schemaName: "geometry_msgs/msg/Twist" });
        await c.status(teleopError(/takes only \/robot\/cmd_vel/), "a refusal of another topic");
      }
      const later = await c.nth(status, (c.messages.get(status) || []).length + 10);
      assert.equal(later.data.left_velocity_mm_s, 0, row.name);
      assert.equal(later.data.teleop, false, row.name);
      c.close();
    } finally {
      await r.stop();
    }
  }
});

for (const signal of ["SIGTERM", "SIGINT"]) {
  test(`${signal}: CLOSE to the robot, then robot-foxglove ends`, async () => {
    const r = await rig("tcp");
    try {
      const ref = await Client.connect(r.simUrl);
      const log = ref.subscribe("/log");
      const c = await Client.connect(r.url);
      await c.nth(c.subscribe("/robot/status"), 1);
      r.fox.proc.kill(signal);
      const exit = await r.fox.ended();
      assert.deepEqual(exit, { code: 128 + os.constants.signals[signal], signal: null }, r.fox.stderr);
      assert.match(r.fox.stderr, new RegExp(`caught ${signal}: closed the robot connection`));
      await ref.seen(log, (l) => /name=CLOSE/.test(l.message), "CLOSE in robot-sim's log");
      await ref.seen(log, (l) => /^drop .*client closed/.test(l.message), "the connection's end in robot-sim's log");
      ref.close();
    } finally {
      await r.stop();
    }
  });
}

test("Host and Origin as robot-sim's; a robot that goes away ends robot-foxglove", async () => {
  const r = await rig("tcp", ["--foxglove-origin", "https://app.foxglove.dev"]);
  try {
    const port = new URL(r.url).port;
    const rows = [
      { name: "no Origin (a program)", headers: {}, expect: "open" },
      { name: "the allow-listed app", headers: { Origin: "https://app.foxglove.dev" }, expect: "open" },
      { name: "another site", headers: { Origin: "http://evil.example" }, expect: 403 },
      { name: "a rebound DNS name", headers: { Host: `evil.example:${port}` }, expect: 403 },
    ];
    for (const row of rows) {
      let got;
      try {
        (await Client.connect(r.url, { headers: row.headers })).close();
        got = "open";
      } catch (e) {
        if (!e.status) throw e;
        got = e.status;
      }
      assert.equal(got, row.expect, row.name);
    }
    await r.sim.stop();
    const exit = await r.fox.ended();
    assert.deepEqual(exit, { code: 1, signal: null }, r.fox.stderr);
    assert.match(r.fox.stderr, /lost the robot link \(tcp 127\.0\.0\.1:\d+\)\n/);
  } finally {
    await r.stop();
  }
});
