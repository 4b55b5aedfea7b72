// The handshake, the channels and their messages, as @foxglove/ws-protocol's client and
// @foxglove/schemas' JSON Schemas see them.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const Ajv = require("ajv");
const schemas = require("@foxglove/schemas/jsonschema");
const { Sim, Client, WORLDS, waitFor } = require("./support");

const ROBOT_TOPICS = ["tf", "pose", "odom_pose", "sonar", "status"];
const SCHEMA_OF = {
  tf: "foxglove.FrameTransforms",
  pose: "foxglove.PoseInFrame",
  odom_pose: "foxglove.PoseInFrame",
  sonar: "foxglove.PointCloud",
  status: "robotsim.Status",
};

function expectedTopics(robots) {
  const topics = { "/world": "foxglove.SceneUpdate", "/log": "foxglove.Log" };
  for (let k = 0; k < robots; ++k) {
    for (const t of ROBOT_TOPICS) topics[`/robot${k}/${t}`] = SCHEMA_OF[t];
  }
  return topics;
}

test("the handshake: the subprotocol, the server's info, a new session id for every run", async () => {
  const ids = [];
  for (let run = 0; run < 2; ++run) {
    const sim = await Sim.start();
    try {
      const c = await Client.connect(sim.url);
      assert.equal(c.ws.protocol, "foxglove.websocket.v1");
      assert.equal(c.info.op, "serverInfo");
      assert.equal(c.info.name, "robot-sim");
      assert.deepEqual(c.info.supportedEncodings, ["json"]);
      assert.deepEqual(c.info.capabilities, [], "no clientPublish without --foxglove-teleop");
      assert.match(c.info.sessionId, /^[0-9a-f]{32}$/);
      ids.push(c.info.sessionId);
      // A second connection of the same run shares its session.
      const d = await Client.connect(sim.url);
      assert.equal(d.info.sessionId, c.info.sessionId);
      c.close();
      d.close();
    } finally {
      await sim.stop();
    }
  }
  assert.notEqual(ids[0], ids[1]);
});

test("an upgrade without the subprotocol, or to another one, is refused", async () => {
  const sim = await Sim.start();
  try {
    for (const protocols of [["other.protocol.v1"], [], ["foxglove.websocket.v2"]]) {
      await assert.rejects(Client.connect(sim.url, { protocols }), (e) => {
        assert.equal(e.status, 400, `${protocols}: ${e.message}`);
        assert.match(e.body, /foxglove\.websocket\.v1/);
        return true;
      });
    }
    // A plain HTTP request is told what the port speaks.
    const { get } = require("./support");
    await assert.rejects(get(sim.url.replace("ws:", "http:") + "/"), /426/);
  } finally {
    await sim.stop();
  }
});

for (const { name, args, robots } of [
  { name: "one robot", args: [], robots: 1 },
  { name: "three robots in the office", args: ["--robots", "3", "--world", "office.json"], robots: 3 },
]) {
  test(`the advertised channels, ${name}: the topics, foxglove.* schemas exactly as published`, async () => {
    const sim = await Sim.start(args.map((a) => (a.endsWith(".json") ? path.join(WORLDS, a) : a)));
    try {
      const c = await Client.connect(sim.url);
      const got = Object.fromEntries([...c.channels.values()].map((ch) => [ch.topic, ch.schemaName]));
      assert.deepEqual(got, expectedTopics(robots));
      const ids = new Set();
      for (const ch of c.channels.values()) {
        ids.add(ch.id);
        assert.equal(ch.encoding, "json");
        assert.equal(ch.schemaEncoding, "jsonschema");
        const schema = JSON.parse(ch.schema);
        if (ch.schemaName.startsWith("foxglove.")) {
          assert.deepEqual(schema, schemas[ch.schemaName.slice("foxglove.".length)], ch.topic);
        } else {
          new Ajv({ strict: false }).compile(schema);  // a valid JSON Schema
        }
      }
      assert.equal(ids.size, c.channels.size, "channel ids are unique");
    } finally {
      await sim.stop();
    }
  });
}

test("every message of every channel is valid against its schema; time stamps move on", async () => {
  const sim = await Sim.start(["--robots", "2", "--world", path.join(WORLDS, "office.json")]);
  try {
    const c = await Client.connect(sim.url);
    const ajv = new Ajv({ strict: false, allErrors: true });
    const validators = new Map();
    const topicOf = new Map();
    for (const ch of c.channels.values()) {
      const sub = c.subscribe(ch.topic);
      topicOf.set(sub, ch.topic);
      validators.set(sub, ajv.compile(JSON.parse(ch.schema)));
    }
    // The log gets events: a client connecting to robot 1 makes some.
    const { RobotClient } = require("./support");
    const robot = await RobotClient.open(sim.ports[1]);
    const logSub = [...topicOf].find(([, t]) => t === "/log")[0];
    await c.nth(logSub, 1);
    const statusSub = [...topicOf].find(([, t]) => t === "/robot1/status")[0];
    await c.until(statusSub, (s) => s.session === "open" && s.sonar, "robot 1's status open");
    for (const [sub, topic] of topicOf) await c.nth(sub, topic === "/world" || topic === "/log" ? 1 : 10);
    for (const [sub, list] of c.messages) {
      const topic = topicOf.get(sub);
      let last = -1n;
      for (const m of list) {
        assert.ok(validators.get(sub)(m.data), `${topic}: ${ajv.errorsText(validators.get(sub).errors)}: ${m.text}`);
        if (topic !== "/log") {
          assert.ok(m.timestamp > last, `${topic}: time stamps increase`);
          const t = m.data.timestamp || (m.data.transforms && m.data.transforms[0].timestamp);
          if (t) assert.equal(BigInt(t.sec) * 1000000000n + BigInt(t.nsec), m.timestamp, topic);
        }
        last = m.timestamp;
      }
    }
    // Time stamps are the wall clock's, as Foxglove shows them.
    const pose = c.messages.get([...topicOf].find(([, t]) => t === "/robot0/pose")[0]).at(-1);
    assert.ok(Math.abs(Number(pose.timestamp / 1000000n) - Date.now()) < 60000);
    // The state is published at the view's rate (every 50 ms): ten poses take well under
    // the deadline, and none is lost for a client that reads.
    const world = c.messages.get([...topicOf].find(([, t]) => t === "/world")[0]);
    assert.equal(world.length, 1, "the world comes once");
    assert.ok(world[0].data.entities[0].lines[0].points.length >= 12, "office walls");
    assert.equal(world[0].data.entities[0].cubes.length, 2, "office obstacles");
    robot.close();
  } finally {
    await sim.stop();
  }
});

test("subscribe, unsubscribe, unknown ids; the world for a late subscriber", async () => {
  const sim = await Sim.start();
  try {
    const c = await Client.connect(sim.url);
    const status = c.subscribe("/robot0/status");
    await c.nth(status, 2);
    c.client.unsubscribe(status);
    // After the unsubscription only messages already under way arrive: wait for a later
    // message of another subscription, then none more of this one.
    const pose = c.subscribe("/robot0/pose");
    const count = () => c.messages.get(status).length;
    await c.nth(pose, 2);
    const after = count();
    await c.nth(pose, 6);
    assert.equal(count(), after, "no status after its unsubscription");

    // Unknown ids are answered with an error status each, and the connection goes on.
    c.ws.send(JSON.stringify({ op: "subscribe", subscriptions: [{ id: 900, channelId: 9999 }] }));
    c.ws.send(JSON.stringify({ op: "unsubscribe", subscriptionIds: [777] }));
    c.ws.send(JSON.stringify({ op: "subscribe", subscriptions: [{ id: pose, channelId: 1 }] }));
    c.ws.send("not json");
    c.ws.send(JSON.stringify({ op: "getParameters", parameterNames: [] }));
    for (const re of [/no channel 9999/, /no subscription 777/, /already in use/, /op/, /not supported/]) {
      await c.status((s) => s.level === 2 && re.test(s.message), `an error status matching ${re} in ${JSON.stringify(c.statuses)}`);
    }
    await c.nth(pose, 10);

    // A subscriber that comes late gets the world at once, as the first one did.
    const d = await Client.connect(sim.url);
    const world = d.subscribe("/world");
    const first = await d.nth(world, 1);
    assert.equal(first.data.entities[0].id, "world");
    assert.ok(first.data.entities[0].lines[0].points.length >= 8, "the room's four walls");
    c.close();
    d.close();
  } finally {
    await sim.stop();
  }
});
