// robot-record export's MCAP files, read by @mcap/core's stream reader (every CRC checked) and
// indexed reader, against the JSON lines they were made from; the ros2 profile's messages by
// Foxglove's ROS 2 reader and writer against the standard definitions.
"use strict";
const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const zlib = require("node:zlib");
const { spawn, spawnSync } = require("node:child_process");
const { McapStreamReader, McapIndexedReader } = require("@mcap/core");
const { parse: parseMsg } = require("@foxglove/rosmsg");
const { ros2humble } = require("@foxglove/rosmsg-msgs-common");
const { MessageReader, MessageWriter } = require("@foxglove/rosmsg2-serialization");
const Ajv = require("ajv");
const { Sim, RobotClient, waitFor, frame } = require("./support");

const ROBOT_RECORD = process.env.ROBOT_RECORD;
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "mcap-test-"));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// A session through robot-record: robot-sim with `simArgs`, a client that opens, drives and
// closes (or is dropped); returns the recording's path.
async function recordSession(name, simArgs) {
  const sim = await Sim.start(simArgs);
  const out = path.join(scratch, `${name}.jsonl`);
  const rec = spawn(ROBOT_RECORD, ["--listen", "0", "--to", `127.0.0.1:${sim.ports[0]}`, "--out", out], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const exit = new Promise((resolve) => rec.on("exit", (code) => resolve(code)));
  rec.stdout.setEncoding("utf8");
  let stdout = "";
  const port = await waitFor(rec.stdout, "data", (chunk = "") => {
    stdout += chunk;
    const m = /^(\d+)\n/.exec(stdout);
    return m ? Number(m[1]) : undefined;
  }, "robot-record's port");
  try {
    const robot = await RobotClient.open(port);
    robot.socket.write(frame([4, 0x3b, 1, 0]));  // ENABLE 1
    robot.socket.write(frame([11, 0x3b, 100, 0]));  // VEL 100
    robot.socket.write(frame([21, 0x1b, 10, 0]));  // RVEL -10
    const closed = new Promise((resolve) => robot.socket.on("close", resolve));
    let statuses = 0;
    // Twelve status packets, or the end of a dropped connection.
    await Promise.race([closed, waitFor(robot.socket, "body", () => (++statuses >= 12 ? true : undefined), "status packets")]);
    if (!simArgs.includes("--drop-after")) robot.socket.end(frame([2]));  // CLOSE
    await closed;
    await waitFor(rec.stderr, "data", () => (fs.readFileSync(out, "utf8").includes('"close"') || fs.readFileSync(out, "utf8").includes("upstream-lost") ? true : undefined), "the end of the connection recorded");
  } finally {
    rec.kill("SIGTERM");
    assert.equal(await exit, 0);
    await sim.stop();
  }
  return out;
}

function exportMcap(input, output, ...args) {
  return spawnSync(ROBOT_RECORD, ["export", input, output, ...args], { encoding: "utf8", timeout: 60000 });
}

function bufferReadable(buf) {
  return {
    size: async () => BigInt(buf.length),
    read: async (offset, size) => new Uint8Array(buf.buffer, buf.byteOffset + Number(offset), Number(size)),
  };
}

function streamRecords(buf) {
  const reader = new McapStreamReader({ validateCrcs: true });
  reader.append(buf);
  const records = [];
  for (let r; (r = reader.nextRecord()); ) records.push(r);
  assert.ok(reader.done(), "the stream reader read the whole file");
  return records;
}

// Every CRC and the summary: statistics and indexes agree with what the stream holds, and a
// time window returns exactly its messages. Resolves with the indexed reader.
async function checkIndex(buf, records) {
  const byType = (t) => records.filter((r) => r.type === t);
  const messages = byType("Message");
  const channels = new Map(byType("Channel").map((c) => [c.id, c]));
  // The CRCs the stream reader does not check: the data section's and the summary's.
  const indexed = await McapIndexedReader.Initialize({ readable: bufferReadable(buf) });
  const dataEnd = byType("DataEnd")[0];
  assert.equal(dataEnd.dataSectionCrc, zlib.crc32(buf.subarray(0, Number(indexed.dataEndOffset))));
  const footer = indexed.footer;
  const footerAt = buf.length - 8 - (1 + 8 + 20);
  assert.equal(footer.summaryCrc, zlib.crc32(buf.subarray(Number(footer.summaryStart), footerAt + 1 + 8 + 16)));

  // Statistics and indexes agree with what the stream holds.
  const stats = indexed.statistics;
  assert.equal(stats.messageCount, BigInt(messages.length));
  assert.equal(stats.channelCount, channels.size);
  assert.equal(stats.chunkCount, indexed.chunkIndexes.length);
  assert.ok(stats.chunkCount >= 1);
  for (const [id, n] of stats.channelMessageCounts) {
    assert.equal(n, BigInt(messages.filter((m) => m.channelId === id).length), `channel ${id}`);
  }
  const times = messages.map((m) => m.logTime).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  assert.equal(stats.messageStartTime, times[0]);
  assert.equal(stats.messageEndTime, times.at(-1));
  // A time window returns exactly its messages.
  const from = times[Math.floor(times.length / 3)];
  const to = times[Math.floor((2 * times.length) / 3)];
  const key = (m) => `${m.channelId}/${m.sequence}`;
  const windowed = [];
  for await (const m of indexed.readMessages({ startTime: from, endTime: to, validateCrcs: true })) windowed.push(key(m));
  const expected = messages.filter((m) => m.logTime >= from && m.logTime <= to).map(key);
  assert.deepEqual(windowed.sort(), expected.sort());
  assert.ok(expected.length > 0);
  return indexed;
}

// Every line of the recording is a message numbered by its line: bytes unchanged, their kind
// in the channel, events whole.
function checkLines(jsonl, messages, channels) {
  const lines = fs.readFileSync(jsonl, "utf8").split("\n").filter((l) => l !== "");
  const bySequence = new Map();
  for (const m of messages) {
    const topic = channels.get(m.channelId).topic;
    if (topic.startsWith("/raw/") || topic === "/recording/events") bySequence.set(m.sequence, m);
  }
  assert.equal(bySequence.size, lines.length - 1);
  // The header's start to the microsecond (Date.parse keeps milliseconds).
  const startText = JSON.parse(lines[0]).start;
  const start = BigInt(Date.parse(startText.replace(/\.\d+Z$/, "Z"))) * 1000n + BigInt(/\.(\d{6})Z$/.exec(startText)[1]);
  const joined = { c2r: [], r2c: [] };
  for (let i = 1; i < lines.length; ++i) {
    const line = JSON.parse(lines[i]);
    const m = bySequence.get(i + 1);
    assert.ok(m, `line ${i + 1}`);
    const channel = channels.get(m.channelId);
    const micros = BigInt(Math.round(line.t * 1e6));
    const off = m.logTime / 1000n - start - micros;
    assert.ok(off >= -1n && off <= 1n, `line ${i + 1}'s time is ${off} us off`);
    if (line.dir) {
      assert.equal(channel.topic, `/raw/${line.dir}`);
      assert.equal(channel.metadata.get("kind"), line.kind);
      assert.equal(hex(m.data), line.hex, `line ${i + 1}`);
      joined[line.dir].push(hex(m.data));
    } else {
      const { t, ...rest } = line;
      assert.equal(channel.topic, "/recording/events");
      assert.deepEqual(JSON.parse(new TextDecoder().decode(m.data)), rest);
    }
  }
  assert.ok(joined.c2r.length > 0 && joined.r2c.length > 0);
  return lines;
}

const hex = (bytes) => [...bytes].map((b) => b.toString(16).toUpperCase().padStart(2, "0")).join(" ");

const sessions = [
  { name: "normal", args: [] },
  { name: "garbage", args: ["--garbage", "--seed", "7"] },
  { name: "dropped", args: ["--drop-after", "5"] },
];

for (const { name, args } of sessions) {
  test(`a ${name} session: every record valid, the index right, the JSON lines rebuilt byte for byte`, async () => {
    const jsonl = await recordSession(name, args);
    const mcapPath = jsonl.replace(/\.jsonl$/, ".mcap");
    const run = exportMcap(jsonl, mcapPath);
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stderr, "");
    const buf = fs.readFileSync(mcapPath);
    const records = streamRecords(buf);
    const byType = (t) => records.filter((r) => r.type === t);
    const messages = byType("Message");
    const channels = new Map(byType("Channel").map((c) => [c.id, c]));

    const indexed = await checkIndex(buf, records);
    const lines = checkLines(jsonl, messages, channels);

    // The decoded channels: valid against their schemas, the commands as sent.
    const ajv = new Ajv({ strict: false });
    const schemas = new Map(byType("Schema").map((s) => [s.id, ajv.compile(JSON.parse(new TextDecoder().decode(s.data)))]));
    const decoded = (topic) => messages.filter((m) => channels.get(m.channelId).topic === topic).map((m) => {
      const data = JSON.parse(new TextDecoder().decode(m.data));
      const validate = schemas.get(channels.get(m.channelId).schemaId);
      assert.ok(validate(data), `${topic}: ${ajv.errorsText(validate.errors)}`);
      return data;
    });
    const commands = decoded("/robot0/commands").map((c) => `${c.name} ${c.argument}`);
    assert.ok(commands.includes("VEL 100") && commands.includes("RVEL -10"), commands.join(", "));
    const statuses = decoded("/robot0/status");
    assert.ok(statuses.length >= 5, `${statuses.length} status packets`);
    assert.equal(decoded("/robot0/odom_pose").length, statuses.length);
    assert.equal(decoded("/robot0/tf").length, statuses.length);

    // The header as metadata.
    const meta = [];
    for await (const m of indexed.readMetadata({ name: "recording" })) meta.push(m);
    assert.equal(meta.length, 1);
    const header = JSON.parse(lines[0]);
    assert.equal(meta[0].metadata.get("upstream"), header.upstream);
    assert.equal(meta[0].metadata.get("start"), header.start);
    assert.equal(meta[0].metadata.get("recorder"), header.recorder);
  });
}

// A status packet's fields the ROS messages come from (the robot's layout), or undefined for
// another packet. `bytes`: the whole frame.
function statusOf(bytes) {
  const b = Buffer.from(bytes).subarray(3, bytes.length - 2);
  if (b[0] !== 0x32 && b[0] !== 0x33) return undefined;
  const n = b[19];
  const sonar = [];
  for (let i = 0; i < n; ++i) sonar.push({ number: b[20 + 3 * i], range: b.readUInt16LE(21 + 3 * i) });
  let at = 20 + 3 * n + 5;
  const optional = (size, read) => (b.length >= at + size ? ((at += size), read(at - size)) : undefined);
  const batteryX10 = optional(2, (o) => b.readInt16LE(o));
  const chargeState = optional(1, (o) => b.readInt8(o));
  const rotVel = optional(2, (o) => b.readInt16LE(o));
  return {
    x: b.readUInt16LE(1), y: b.readUInt16LE(3), th: b.readInt16LE(5),
    left: b.readInt16LE(7), right: b.readInt16LE(9), battery: b[11], sonar, batteryX10, chargeState, rotVel,
  };
}

// The difference of two 15-bit odometry counters, the short way round.
function odometryDelta(from, to) {
  const d = (to - from) & 0x7fff;
  return d >= 0x4000 ? d - 0x8000 : d;
}

// The standard definitions of `type` and every type it uses, the root first.
function standardDefinitions(type) {
  const out = [];
  const seen = new Set();
  const visit = (name) => {
    if (seen.has(name)) return;
    seen.add(name);
    const def = ros2humble[name];
    assert.ok(def, `no standard definition of ${name}`);
    out.push(def);
    for (const f of def.definitions) if (f.isComplex) visit(f.type);
  };
  visit(type);
  return out;
}

const fields = (definitions) => JSON.parse(JSON.stringify(definitions.map(({ valueText, ...f }) => f)));
const near = (got, want, what, tol = 1e-9) => assert.ok(Math.abs(got - want) <= tol, `${what}: ${got}, not ${want}`);

test("a normal session as ROS 2 messages: the standard definitions, CDR that decodes and re-encodes to the same bytes, the values of the status", async () => {
  const jsonl = await recordSession("ros2", []);
  const mcapPath = jsonl.replace(/\.jsonl$/, ".mcap");
  const run = exportMcap(jsonl, mcapPath, "--profile", "ros2");
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stderr, "");
  const buf = fs.readFileSync(mcapPath);
  const records = streamRecords(buf);
  const byType = (t) => records.filter((r) => r.type === t);
  const messages = byType("Message");
  const channels = new Map(byType("Channel").map((c) => [c.id, c]));
  assert.equal(byType("Header")[0].profile, "ros2");
  await checkIndex(buf, records);
  const lines = checkLines(jsonl, messages, channels);

  // Each schema is the full text of a standard type: parsed, every type in it has the
  // standard fields (constants and defaults too).
  const schemas = new Map();
  for (const s of byType("Schema").filter((x) => x.encoding === "ros2msg")) {
    assert.match(s.name, /^\w+\/msg\/\w+$/);
    const type = s.name.replace("/msg/", "/");
    const parsed = parseMsg(new TextDecoder().decode(s.data), { ros2: true });
    assert.equal(parsed[0].name, undefined);
    assert.deepEqual(fields(parsed[0].definitions), fields(ros2humble[type].definitions), s.name);
    for (const used of parsed.slice(1)) assert.deepEqual(fields(used.definitions), fields(ros2humble[used.name].definitions), `${s.name}: ${used.name}`);
    assert.deepEqual(parsed.slice(1).map((d) => d.name).sort(), standardDefinitions(type).slice(1).map((d) => d.name).concat("builtin_interfaces/Time").sort());
    schemas.set(s.id, { type, parsed, standard: standardDefinitions(type) });
  }
  const expectedTypes = { "/odom": "nav_msgs/Odometry", "/tf": "tf2_msgs/TFMessage", "/tf_static": "tf2_msgs/TFMessage", "/battery_state": "sensor_msgs/BatteryState" };
  const rosTopics = [...channels.values()].filter((c) => c.messageEncoding === "cdr");
  for (const c of rosTopics) {
    const want = expectedTypes[c.topic] ?? (/^\/sonar\/range_\d+$/.test(c.topic) ? "sensor_msgs/Range" : undefined);
    assert.equal(schemas.get(c.schemaId)?.type, want, c.topic);
    assert.match(c.metadata.get("offered_qos_profiles"), /reliability: [12]\n {2}durability: [12]\n/);
  }
  assert.deepEqual(Object.keys(expectedTypes).filter((t) => !rosTopics.some((c) => c.topic === t)), []);
  // Only the raw bytes and the events besides.
  assert.deepEqual([...new Set([...channels.values()].filter((c) => c.messageEncoding !== "cdr").map((c) => c.topic))].sort(), ["/raw/c2r", "/raw/r2c", "/recording/events"]);

  // Every message decodes the same with its own schema and with the standard definitions, and
  // the standard writer makes the same bytes of it.
  const decoded = new Map();  // topic -> [{sequence, logTime, m}]
  for (const msg of messages) {
    const c = channels.get(msg.channelId);
    if (c.messageEncoding !== "cdr") continue;
    const { parsed, standard } = schemas.get(c.schemaId);
    const m = new MessageReader(standard).readMessage(msg.data);
    assert.deepEqual(new MessageReader(parsed).readMessage(msg.data), m, c.topic);
    assert.equal(hex(new MessageWriter(standard).writeMessage(m)), hex(msg.data), `${c.topic} re-encoded`);
    if (!decoded.has(c.topic)) decoded.set(c.topic, []);
    decoded.get(c.topic).push({ sequence: msg.sequence, logTime: msg.logTime, m });
  }

  // The values against the status packets of the recording, read here from their bytes.
  const stampNs = (h) => BigInt(h.stamp.sec) * 1000000000n + BigInt(h.stamp.nanosec);
  const at = (topic, sequence) => (decoded.get(topic) ?? []).filter((d) => d.sequence === sequence);
  let first;
  let x = 0, y = 0, prevX = 0, prevY = 0, statuses = 0, readings = 0, moved = false;
  for (let i = 1; i < lines.length; ++i) {
    const line = JSON.parse(lines[i]);
    if (line.dir !== "r2c" || line.kind !== "packet") continue;
    const s = statusOf(line.hex.split(" ").map((h) => parseInt(h, 16)));
    if (!s) continue;
    ++statuses;
    const sequence = i + 1;
    if (!first) {
      first = s;
      const [st] = at("/tf_static", sequence);
      assert.ok(st, "the sonar ring at the first status packet");
      assert.equal(st.m.transforms.length, 16);
      assert.deepEqual(st.m.transforms.map((t) => `${t.header.frame_id}>${t.child_frame_id}`), [...Array(16).keys()].map((n) => `base_link>sonar_${n}`));
    } else {
      x += odometryDelta(prevX, s.x);
      y += odometryDelta(prevY, s.y);
    }
    prevX = s.x;
    prevY = s.y;
    const [odom] = at("/odom", sequence);
    const [tf] = at("/tf", sequence);
    const [battery] = at("/battery_state", sequence);
    assert.ok(odom && tf && battery, `line ${sequence}: odom, tf and battery`);
    const o = odom.m;
    assert.equal(stampNs(o.header), odom.logTime, "header.stamp is the recording's time");
    assert.deepEqual([o.header.frame_id, o.child_frame_id], ["odom", "base_link"]);
    near(o.pose.pose.position.x, x / 1000, `line ${sequence} x`);
    near(o.pose.pose.position.y, y / 1000, `line ${sequence} y`);
    const yaw = 2 * Math.atan2(o.pose.pose.orientation.z, o.pose.pose.orientation.w);
    near(Math.atan2(Math.sin(yaw - (s.th * 2 * Math.PI) / 4096), Math.cos(yaw - (s.th * 2 * Math.PI) / 4096)), 0, `line ${sequence} heading`);
    near(o.twist.twist.linear.x, (s.left + s.right) / 2000, "linear speed");
    near(o.twist.twist.angular.z, s.rotVel !== undefined ? (s.rotVel * Math.PI) / 180 : (s.right - s.left) / 330, "turn rate");
    moved ||= x !== 0 || s.th !== first.th;
    const t = tf.m.transforms;
    assert.equal(t.length, 1);
    assert.deepEqual([t[0].header, t[0].child_frame_id, t[0].transform.translation, t[0].transform.rotation], [o.header, "base_link", o.pose.pose.position, o.pose.pose.orientation]);
    near(battery.m.voltage, (s.batteryX10 ?? s.battery) / 10, "voltage", 1e-6);
    assert.ok(Number.isNaN(battery.m.percentage), "percentage not measured: NaN");
    assert.equal(stampNs(battery.m.header), odom.logTime);
    for (const r of s.sonar) {
      ++readings;
      const [range] = at(`/sonar/range_${r.number}`, sequence);
      assert.ok(range, `line ${sequence}: sonar ${r.number}`);
      assert.equal(range.m.header.frame_id, `sonar_${r.number}`);
      assert.equal(stampNs(range.m.header), odom.logTime);
      if (r.range >= 5000) assert.equal(range.m.range, Infinity, "no echo");
      else near(range.m.range, r.range / 1000, `sonar ${r.number}`, 1e-6);
      assert.equal(range.m.max_range, Math.fround(5));
    }
  }
  assert.ok(statuses >= 5 && readings > 0, `${statuses} status packets, ${readings} readings`);
  assert.ok(moved, "the robot moved during the session");
  // Nothing beyond one of each per status packet, one range per reading.
  for (const topic of ["/odom", "/tf", "/battery_state"]) assert.equal(decoded.get(topic).length, statuses, topic);
  assert.equal([...decoded.keys()].filter((t) => t.startsWith("/sonar/")).reduce((n, t) => n + decoded.get(t).length, 0), readings);
  assert.equal(decoded.get("/tf_static").length, 1);

  // The raw channels still make a replay.
  const fromLines = await replay(jsonl);
  assert.deepEqual(await replay(mcapPath), fromLines);
});

// robot-sim --replay FILE played to a client that does what the recorded one did; resolves
// with the status packets it got and the replay's summary.
async function replay(file) {
  const sim = spawn(process.env.ROBOT_SIM, ["--replay", file, "--port", "0"], { stdio: ["ignore", "ignore", "pipe"] });
  const exit = new Promise((resolve) => sim.on("exit", resolve));
  sim.stderr.setEncoding("utf8");
  let err = "";
  sim.stderr.on("data", (chunk) => (err += chunk));
  const port = await waitFor(sim.stderr, "data", () => {
    const m = /listening on \S+ port (\d+)\n/.exec(err);
    return m ? Number(m[1]) : undefined;
  }, "the replay listening");
  try {
    const robot = await RobotClient.open(port);
    robot.socket.write(frame([4, 0x3b, 1, 0]));
    robot.socket.write(frame([11, 0x3b, 100, 0]));
    robot.socket.write(frame([21, 0x1b, 10, 0]));
    let statuses = 0;
    const bodies = [];
    await waitFor(robot.socket, "body", () => {
      while (robot.bodies.length) bodies.push(hex(robot.bodies.shift()));
      return bodies.length >= 11 || ++statuses > 1000 ? true : undefined;
    }, "status packets of the replay");
    robot.socket.end(frame([2]));
    robot.socket.destroy();
    const summary = await waitFor(sim.stderr, "data", () => {
      const m = /replay of \S+: (.*)\n/.exec(err);
      return m ? m[1] : undefined;
    }, "the replay's summary").catch((e) => { throw new Error(e.message + ": " + err); });
    return { bodies: bodies.slice(0, 11), summary };
  } finally {
    sim.kill("SIGTERM");
    await exit;
  }
}

test("robot-sim --replay plays an exported MCAP file as it plays the JSON lines", async () => {
  const jsonl = await recordSession("replayed", []);
  const mcapPath = jsonl.replace(/\.jsonl$/, ".mcap");
  assert.equal(exportMcap(jsonl, mcapPath).status, 0);
  const fromLines = await replay(jsonl);
  const fromMcap = await replay(mcapPath);
  assert.deepEqual(fromMcap, fromLines);
  assert.equal(fromLines.bodies.length, 11);
  // A cut-off file is refused before anything listens, in one line.
  const cut = mcapPath.replace(/\.mcap$/, "-cut.mcap");
  const whole = fs.readFileSync(mcapPath);
  fs.writeFileSync(cut, whole.subarray(0, Math.floor(whole.length / 2)));
  const run = spawnSync(process.env.ROBOT_SIM, ["--replay", cut, "--port", "0"], { encoding: "utf8", timeout: 60000 });
  assert.equal(run.status, 2, run.stderr);
  assert.match(run.stderr, new RegExp(`^robot-sim: --replay ${cut}: not a robot-record MCAP file: [^\n]+\n$`));
});

test("bad recordings are refused with FILE:LINE: what, and no file is left", () => {
  const header = '{"format":"robot-record","version":1,"start":"2026-12-18T22:59:06.125367Z","upstream":"tcp 127.0.0.1:8102"}\n';
  const good = '{"t":0.1,"dir":"c2r","kind":"packet","hex":"FA FB 03 00 00 00"}\n';
  const rows = [
    { name: "not-json", text: header + good + '{"t":0.2,\n', line: 3, what: /not JSON/ },
    { name: "no-header", text: good, line: 1, what: /robot-record/ },
    { name: "bad-hex", text: header + '{"t":0.1,"dir":"c2r","kind":"raw","hex":"FA F"}\n', line: 2, what: /hex/ },
    { name: "back-in-time", text: header + '{"t":0.5,"event":"listen"}\n' + good, line: 3, what: /time|back/ },
    { name: "no-start", text: '{"format":"robot-record","version":1}\n' + good, line: 1, what: /start/ },
    { name: "ros2-not-json", text: header + good + '{"t":0.2,\n', line: 3, what: /not JSON/, args: ["--profile", "ros2"] },
  ];
  for (const row of rows) {
    const input = path.join(scratch, `${row.name}.jsonl`);
    const output = path.join(scratch, `${row.name}.mcap`);
    fs.writeFileSync(input, row.text);
    const run = exportMcap(input, output, ...(row.args ?? []));
    assert.equal(run.status, 2, `${row.name}: ${run.stderr}`);
    const lines = run.stderr.split("\n").filter((l) => l);
    assert.equal(lines.length, 1, row.name);
    assert.ok(lines[0].startsWith(`robot-record export: ${input}:${row.line}: `), `${row.name}: ${lines[0]}`);
    assert.match(lines[0], row.what, row.name);
    assert.ok(!fs.existsSync(output) && !fs.existsSync(output + ".partial"), `${row.name}: no file left`);
  }
  // An unknown profile: refused before anything is read or written.
  const profile = exportMcap(writeGood(header, good), path.join(scratch, "profile.mcap"), "--profile", "ros1");
  assert.equal(profile.status, 2);
  assert.match(profile.stderr, /^robot-record export: --profile: ros1 not in \{foxglove,ros2\} \(see --help\)\n$/);
  assert.ok(!fs.existsSync(path.join(scratch, "profile.mcap")));
  // A file that cannot be written is a failure of its own, with nothing left either.
  const run = exportMcap(path.join(scratch, "not-json.jsonl"), "/nonexistent/dir/x.mcap");
  assert.equal(run.status, 2);
  const ok = exportMcap(writeGood(header, good), "/nonexistent/dir/x.mcap");
  assert.equal(ok.status, 1, ok.stderr);
  assert.match(ok.stderr, /^robot-record export: \/nonexistent\/dir\/x\.mcap: cannot create: /);
});

function writeGood(header, good) {
  const p = path.join(scratch, "good.jsonl");
  fs.writeFileSync(p, header + good);
  return p;
}
