// robot-record export's MCAP files, read by @mcap/core's stream reader (every CRC checked) and
// indexed reader, against the JSON lines they were made from.
"use strict";
const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const zlib = require("node:zlib");
const { spawn, spawnSync } = require("node:child_process");
const { McapStreamReader, McapIndexedReader } = require("@mcap/core");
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

function exportMcap(input, output) {
  return spawnSync(ROBOT_RECORD, ["export", input, output], { encoding: "utf8", timeout: 60000 });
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

    // Every line of the recording is a message numbered by its line: bytes unchanged, their
    // kind in the channel, events whole.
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
  ];
  for (const row of rows) {
    const input = path.join(scratch, `${row.name}.jsonl`);
    const output = path.join(scratch, `${row.name}.mcap`);
    fs.writeFileSync(input, row.text);
    const run = exportMcap(input, output);
    assert.equal(run.status, 2, `${row.name}: ${run.stderr}`);
    const lines = run.stderr.split("\n").filter((l) => l);
    assert.equal(lines.length, 1, row.name);
    assert.ok(lines[0].startsWith(`robot-record export: ${input}:${row.line}: `), `${row.name}: ${lines[0]}`);
    assert.match(lines[0], row.what, row.name);
    assert.ok(!fs.existsSync(output) && !fs.existsSync(output + ".partial"), `${row.name}: no file left`);
  }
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
