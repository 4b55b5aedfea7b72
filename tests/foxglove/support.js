// robot-sim for the Foxglove tests: started on kernel-picked ports, its Foxglove server reached
// through @foxglove/ws-protocol's own client, and a bare robot client for the robot's port.
"use strict";
const { spawn } = require("node:child_process");
const http = require("node:http");
const net = require("node:net");
const { FoxgloveClient } = require("@foxglove/ws-protocol");
const WebSocket = require("ws");

const ROBOT_SIM = process.env.ROBOT_SIM;
const WORLDS = process.env.ROBOT_WORLDS;
const DEADLINE = 20000;  // ms: generous, for a loaded machine

function deadline(ms, what) {
  let timer;
  const promise = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
  });
  return { promise, cancel: () => clearTimeout(timer) };
}

// Resolves with what `check` returns once it returns something other than undefined;
// `check` is called at once and again on every `event` of `emitter`.
function waitFor(emitter, event, check, what, ms = DEADLINE) {
  return new Promise((resolve, reject) => {
    const done = (value) => {
      clearTimeout(timer);
      emitter.off(event, listener);
      resolve(value);
    };
    const listener = (...args) => {
      try {
        const value = check(...args);
        if (value !== undefined) done(value);
      } catch (e) {
        clearTimeout(timer);
        emitter.off(event, listener);
        reject(e);
      }
    };
    const timer = setTimeout(() => {
      emitter.off(event, listener);
      reject(new Error(`no ${what} within ${ms} ms`));
    }, ms);
    emitter.on(event, listener);
    listener();
  });
}

class Sim {
  static async start(args = []) {
    const sim = new Sim();
    sim.proc = spawn(ROBOT_SIM, ["--port", "0", "--foxglove", "0", ...args], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    sim.stderr = "";
    sim.exit = new Promise((resolve) => sim.proc.on("exit", (code, signal) => resolve({ code, signal })));
    sim.proc.stderr.setEncoding("utf8");
    const robots = args.includes("--robots") ? Number(args[args.indexOf("--robots") + 1]) : 1;
    await waitFor(sim.proc.stderr, "data", (chunk = "") => {
      sim.stderr += chunk;
      sim.ports = [...sim.stderr.matchAll(/listening on \S+ port (\d+)\n/g)].map((m) => Number(m[1]));
      const fox = /foxglove on (ws:\/\/\S+)\n/.exec(sim.stderr);
      const view = /view on (http:\/\/\S+\/)\n/.exec(sim.stderr);
      if (sim.ports.length === robots && fox && (view || !args.includes("--view"))) {
        sim.url = fox[1];
        sim.view = view ? view[1] : undefined;
        return true;
      }
      return undefined;
    }, "robot-sim listening: " + sim.stderr).catch((e) => {
      sim.proc.kill("SIGKILL");
      throw new Error(e.message + sim.stderr);
    });
    sim.proc.stderr.on("data", (chunk) => (sim.stderr += chunk));
    return sim;
  }

  get host() {
    return new URL(this.url).host;
  }

  // SIGTERM; its exit ({code, signal}).
  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill("SIGTERM");
    const d = deadline(DEADLINE, "exit of robot-sim");
    try {
      return await Promise.race([this.exit, d.promise]);
    } catch (e) {
      this.proc.kill("SIGKILL");
      throw e;
    } finally {
      d.cancel();
    }
  }

  async state() {
    return JSON.parse(await get(this.view + "api/state"));
  }
}

function get(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http
      .get(url, { headers }, (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (body += c));
        res.on("end", () => (res.statusCode === 200 ? resolve(body) : reject(new Error(`${url}: ${res.statusCode} ${body}`))));
      })
      .on("error", reject);
  });
}

// A POST of JSON to the view, as its page sends it; resolves with the status and body.
function post(base, path, body) {
  return new Promise((resolve, reject) => {
    const url = new URL(path, base);
    const text = JSON.stringify(body);
    const req = http.request(url, {
      method: "POST",
      headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) },
    }, (res) => {
      let answer = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (answer += c));
      res.on("end", () => resolve({ status: res.statusCode, body: answer }));
    });
    req.on("error", reject);
    req.end(text);
  });
}

// A Foxglove client with everything it received so far: the server's info, the channels by
// topic, statuses, and the messages of each subscription.
class Client {
  // Resolves once the server's info and channels arrived; rejects with the HTTP status of a
  // refused upgrade (error.status).
  static connect(url, { protocols = [FoxgloveClient.SUPPORTED_SUBPROTOCOL], headers } = {}) {
    const c = new Client();
    c.ws = new WebSocket(url, protocols, { headers });
    c.client = new FoxgloveClient({ ws: c.ws });
    c.statuses = [];
    c.channels = new Map();
    c.messages = new Map();  // subscription id -> [{timestamp, data (parsed), raw}]
    c.events = c.client;
    c.closed = new Promise((resolve) => c.ws.on("close", (code, reason) => resolve({ code, reason: reason.toString() })));
    c.client.on("status", (s) => c.statuses.push(s));
    c.client.on("message", ({ subscriptionId, timestamp, data }) => {
      const text = new TextDecoder().decode(data);
      if (!c.messages.has(subscriptionId)) c.messages.set(subscriptionId, []);
      c.messages.get(subscriptionId).push({ timestamp, text, data: JSON.parse(text) });
    });
    return new Promise((resolve, reject) => {
      c.ws.on("unexpected-response", (_req, res) => {
        let body = "";
        res.on("data", (d) => (body += d));
        res.on("end", () => {
          const e = new Error(`upgrade refused: ${res.statusCode} ${body}`);
          e.status = res.statusCode;
          e.body = body;
          reject(e);
        });
      });
      c.client.on("error", reject);
      let info;
      c.client.on("serverInfo", (i) => (info = i));
      c.client.on("advertise", (channels) => {
        for (const ch of channels) c.channels.set(ch.topic, ch);
        c.info = info;
        resolve(c);
      });
    });
  }

  subscribe(topic) {
    const ch = this.channels.get(topic);
    if (!ch) throw new Error(`no channel ${topic}`);
    return this.client.subscribe(ch.id);
  }

  // Resolves with the n-th message (from 1) of a subscription.
  nth(subscription, n, ms = DEADLINE) {
    return waitFor(this.client, "message", () => {
      const list = this.messages.get(subscription) || [];
      return list.length >= n ? list[n - 1] : undefined;
    }, `message ${n} of subscription ${subscription}`, ms);
  }

  // Resolves with the first later message of a subscription that passes `check`.
  until(subscription, check, what, ms = DEADLINE, from = (this.messages.get(subscription) || []).length) {
    return waitFor(this.client, "message", () => {
      const list = this.messages.get(subscription) || [];
      for (let i = from; i < list.length; ++i) if (check(list[i].data)) return list[i];
      return undefined;
    }, what, ms);
  }

  // The same from the first message of the subscription.
  seen(subscription, check, what, ms = DEADLINE) {
    return this.until(subscription, check, what, ms, 0);
  }

  status(check, what, ms = DEADLINE) {
    return waitFor(this.client, "status", () => this.statuses.find(check), what, ms);
  }

  close() {
    this.ws.terminate();
  }
}

// A frame of the robot protocol: header, count, body, checksum (high byte first).
function frame(body) {
  let sum = 0;
  let i = 0;
  for (; i + 1 < body.length; i += 2) sum = (sum + ((body[i] << 8) | body[i + 1])) & 0xffff;
  if (i < body.length) sum ^= body[i];
  return Buffer.from([0xfa, 0xfb, body.length + 2, ...body, sum >> 8, sum & 0xff]);
}

// A client program on a robot's port: the handshake and OPEN, then status packets.
class RobotClient {
  static async open(port) {
    const r = new RobotClient();
    r.socket = net.connect(port, "127.0.0.1");
    r.buffer = Buffer.alloc(0);
    r.bodies = [];
    r.socket.on("data", (d) => {
      r.buffer = Buffer.concat([r.buffer, d]);
      for (;;) {
        const start = r.buffer.indexOf(Buffer.from([0xfa, 0xfb]));
        if (start < 0 || r.buffer.length < start + 3) break;
        const size = r.buffer[start + 2];
        if (r.buffer.length < start + 3 + size) break;
        r.bodies.push(r.buffer.subarray(start + 3, start + 1 + size));
        r.buffer = r.buffer.subarray(start + 3 + size);
        r.socket.emit("body");
      }
    });
    await waitFor(r.socket, "connect", () => true, "connection to the robot");
    for (const step of [0, 1, 2]) {
      r.socket.write(frame([step]));
      await r.expect((b) => b[0] === step, `answer to SYNC${step}`);
    }
    r.socket.write(frame([1]));  // OPEN
    await r.expect((b) => b[0] >= 0x30 && b[0] <= 0x3f, "first status packet");
    return r;
  }

  expect(check, what) {
    return waitFor(this.socket, "body", () => {
      const i = this.bodies.findIndex(check);
      if (i < 0) return undefined;
      return this.bodies.splice(0, i + 1)[i];
    }, what);
  }

  close() {
    this.socket.destroy();
  }
}

module.exports = { Sim, Client, RobotClient, waitFor, get, post, WORLDS, DEADLINE, frame };
