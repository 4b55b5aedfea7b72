// The WebSocket frames of the Foxglove server (foxws, robot-sim's and robot-foxglove's), as
// the ws package sends and reads them: fragments, pings, closes, and frames a server refuses.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const WebSocket = require("ws");
const { FoxgloveClient } = require("@foxglove/ws-protocol");
const { Sim, waitFor } = require("./support");

// A raw client: the handshake's two text messages, then every message and the close.
async function open(url) {
  const ws = new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
  const c = { ws, texts: [], binaries: [], pongs: [] };
  c.closed = new Promise((resolve) => ws.on("close", (code, reason) => resolve({ code, reason: reason.toString() })));
  ws.on("message", (data, isBinary) => (isBinary ? c.binaries : c.texts).push(isBinary ? data : JSON.parse(data.toString())));
  ws.on("pong", (data) => c.pongs.push(data.toString()));
  await waitFor(ws, "message", () => (c.texts.length >= 2 ? true : undefined), "serverInfo and advertise");
  c.channel = (topic) => c.texts[1].channels.find((ch) => ch.topic === topic).id;
  return c;
}

const subscribe = (id, channelId) => JSON.stringify({ op: "subscribe", subscriptions: [{ id, channelId }] });

test("frames: fragments, pings and closes; unmasked and oversized frames refused", async () => {
  const sim = await Sim.start();
  try {
    const rows = [
      {
        name: "a subscribe in three fragments",
        run: async (c) => {
          const text = subscribe(7, c.channel("/robot0/status"));
          const parts = [text.slice(0, 5), text.slice(5, 20), text.slice(20)];
          c.ws.send(parts[0], { fin: false });
          c.ws.send(parts[1], { fin: false });
          c.ws.send(parts[2], { fin: true });
          await waitFor(c.ws, "message", () => (c.binaries.some((b) => b.readUInt32LE(1) === 7) ? true : undefined), "a message of subscription 7");
          const m = c.binaries.find((b) => b.readUInt32LE(1) === 7);
          assert.equal(m[0], 1, "message data");
          assert.equal(JSON.parse(m.subarray(13).toString()).robot, 0);
          c.ws.close(1000);
          assert.equal((await c.closed).code, 1000, "the close echoed");
        },
      },
      {
        name: "a ping",
        run: async (c) => {
          c.ws.ping("are you there");
          await waitFor(c.ws, "pong", () => (c.pongs.length ? true : undefined), "the pong");
          assert.deepEqual(c.pongs, ["are you there"]);
          c.ws.close(1000, "bye");
          assert.equal((await c.closed).code, 1000);
        },
      },
      {
        name: "an unmasked frame",
        run: async (c) => {
          c.ws.send(subscribe(1, c.channel("/robot0/status")), { mask: false });
          assert.equal((await c.closed).code, 1002, "protocol error");
        },
      },
      {
        name: "a message over 64 KiB",
        run: async (c) => {
          c.ws.send(JSON.stringify({ op: "subscribe", subscriptions: [], pad: "x".repeat(70 * 1024) }));
          assert.equal((await c.closed).code, 1009, "message too big");
        },
      },
      {
        name: "a text that is not the protocol's",
        run: async (c) => {
          c.ws.send("[1, 2");
          await waitFor(c.ws, "message", () => (c.texts.some((t) => t.op === "status" && t.level === 2) ? true : undefined), "an error status");
          assert.match(c.texts.find((t) => t.op === "status").message, /not a JSON object/);
          c.ws.close(1000);
          assert.equal((await c.closed).code, 1000, "still open until closed");
        },
      },
    ];
    for (const row of rows) {
      const c = await open(sim.url);
      await row.run(c).catch((e) => {
        e.message = `${row.name}: ${e.message}`;
        throw e;
      });
    }
    // The server is still there for the next client.
    const last = await open(sim.url);
    assert.equal(last.texts[0].op, "serverInfo");
    last.ws.terminate();
  } finally {
    await sim.stop();
  }
});
