// Who may connect, how many, what a slow reader costs, and how robot-sim ends with clients on.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { Sim, Client, RobotClient, DEADLINE } = require("./support");

// A refused upgrade's status, or "open".
async function outcome(url, options) {
  try {
    const c = await Client.connect(url, options);
    c.close();
    return "open";
  } catch (e) {
    if (e.status) return e.status;
    throw e;
  }
}

test("Host and Origin: who may open a connection", async () => {
  const sim = await Sim.start(["--view", "0", "--foxglove-origin", "https://app.foxglove.dev"]);
  try {
    const port = new URL(sim.url).port;
    const viewPort = new URL(sim.view).port;
    const rows = [
      { name: "no Origin (a program)", headers: {}, expect: "open" },
      { name: "robot-sim's own origin", headers: { Origin: `http://127.0.0.1:${port}` }, expect: "open" },
      { name: "the view's page", headers: { Origin: `http://localhost:${viewPort}` }, expect: "open" },
      { name: "the allow-listed app", headers: { Origin: "https://app.foxglove.dev" }, expect: "open" },
      { name: "the app in other case", headers: { Origin: "HTTPS://App.Foxglove.dev" }, expect: "open" },
      { name: "another site", headers: { Origin: "http://evil.example" }, expect: 403 },
      { name: "the app over http", headers: { Origin: "http://app.foxglove.dev" }, expect: 403 },
      { name: "a look-alike", headers: { Origin: "https://app.foxglove.dev.evil.example" }, expect: 403 },
      { name: "an opaque origin", headers: { Origin: "null" }, expect: 403 },
      { name: "another port of this host", headers: { Origin: "http://127.0.0.1:1" }, expect: 403 },
      { name: "a rebound DNS name", headers: { Host: `evil.example:${port}` }, expect: 403 },
      { name: "localhost", headers: { Host: `localhost:${port}` }, expect: "open" },
      { name: "loopback without the port", headers: { Host: "127.0.0.1" }, expect: "open" },
    ];
    for (const row of rows) {
      assert.equal(await outcome(sim.url, { headers: row.headers }), row.expect, row.name);
    }
  } finally {
    await sim.stop();
  }
  // Without --foxglove-origin the hosted app is refused too.
  const plain = await Sim.start();
  try {
    assert.equal(await outcome(plain.url, { headers: { Origin: "https://app.foxglove.dev" } }), 403);
  } finally {
    await plain.stop();
  }
});

test("64 connections at most: the 65th is refused, and a freed place is taken again", async () => {
  const sim = await Sim.start();
  try {
    const clients = [];
    for (let i = 0; i < 64; ++i) clients.push(await Client.connect(sim.url));
    await assert.rejects(Client.connect(sim.url), (e) => e.status === 503 || /ECONNRESET|socket hang up|closed/.test(e.message));
    // Every one of the 64 is still served.
    await Promise.all(clients.map((c) => c.nth(c.subscribe("/robot0/status"), 1)));
    clients.pop().close();
    // The place is free once robot-sim has seen the close: retried until then.
    const start = Date.now();
    let again;
    while (!again) {
      again = await Client.connect(sim.url).catch((e) => {
        if (Date.now() - start > DEADLINE) throw e;
        return undefined;
      });
    }
    again.close();
    for (const c of clients) c.close();
  } finally {
    await sim.stop();
  }
});

test("SIGTERM with clients connected: a close frame to each, and robot-sim ends at once", async (t) => {
  const sim = await Sim.start(["--robots", "3"]);
  const clients = [];
  for (let i = 0; i < 3; ++i) {
    const c = await Client.connect(sim.url);
    for (const topic of c.channels.keys()) c.subscribe(topic);
    clients.push(c);
  }
  await Promise.all(clients.map((c) => c.nth(c.client.subscribe(c.channels.get("/robot2/pose").id), 2)));
  const start = process.hrtime.bigint();
  const exit = await sim.stop();
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  t.diagnostic(`robot-sim ended ${ms.toFixed(0)} ms after SIGTERM`);
  assert.deepEqual(exit, { code: 0, signal: null }, sim.stderr);
  for (const c of clients) {
    const closed = await c.closed;
    assert.equal(closed.code, 1001, "going away");
  }
});

test("a client that stops reading for 10 s: the robots unharmed, then only the newest messages", async (t) => {
  // Enough channels that the unread messages outgrow the sockets' buffers.
  const sim = await Sim.start(["--robots", "30"]);
  try {
    const robot = await RobotClient.open(sim.ports[0]);
    const arrivals = [];
    robot.socket.on("body", () => arrivals.push(Date.now()));
    const slow = await Client.connect(sim.url);
    const subs = new Map();
    for (const topic of slow.channels.keys()) subs.set(slow.subscribe(topic), topic);
    const pose = [...subs].find(([, topic]) => topic === "/robot0/pose")[0];
    await slow.nth(pose, 1);
    const reader = await Client.connect(sim.url);
    const readerPose = reader.subscribe("/robot0/pose");
    slow.ws._socket.pause();
    const paused = Date.now();
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, 10000);  // the behaviour under test lasts this long
      timer.unref();
    });
    const resumed = Date.now();
    const before = slow.messages.get(pose).length;
    slow.ws._socket.resume();
    // The other client was served all along.
    const readerCount = reader.messages.get(readerPose).length;
    t.diagnostic(`the reading client got ${readerCount} poses in 10 s; the slow one ${before}`);
    assert.ok(readerCount >= 20, `${readerCount} poses for the reading client`);
    // The robot's client saw its status packets at their period (100 ms) throughout.
    const during = arrivals.filter((a) => a >= paused && a <= resumed);
    let gap = 0;
    for (let i = 1; i < during.length; ++i) gap = Math.max(gap, during[i] - during[i - 1]);
    t.diagnostic(`${during.length} status packets while paused, the longest gap ${gap} ms`);
    assert.ok(during.length >= 50, `${during.length} status packets in 10 s`);
    // Told that messages were dropped, and soon past the backlog: a pose stamped after the
    // pause, with far fewer of the pause's poses than were published (20 a second).
    await slow.status((s) => s.level === 1 && s.id === "dropped" && /messages dropped/.test(s.message), "the warning");
    const fresh = await slow.until(pose, (p) => Number(BigInt(p.timestamp.sec) * 1000n + BigInt(p.timestamp.nsec) / 1000000n) >= resumed, "a pose after the pause");
    const stale = slow.messages.get(pose).filter((m) => m.timestamp / 1000000n >= BigInt(paused) && m.timestamp / 1000000n < BigInt(resumed)).length;
    t.diagnostic(`${stale} of the pause's poses reached the slow client`);
    // A queue of everything would deliver all ~200; what the sockets' buffers held arrives
    // (about 20 here; the client's receive buffer grows with the machine's tcp_rmem).
    assert.ok(stale < 180, `${stale} of ~200 poses of the pause delivered`);
    assert.ok(fresh);
    robot.close();
    slow.close();
    reader.close();
  } finally {
    await sim.stop();
  }
});
