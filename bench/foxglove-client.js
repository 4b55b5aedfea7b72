// A Foxglove client for bench/foxglove.py: subscribes to every channel and reads until killed,
// printing how many messages it got when it ends (SIGTERM).
"use strict";
const { FoxgloveClient } = require("@foxglove/ws-protocol");
const WebSocket = require("ws");
const ws = new WebSocket(process.argv[2], [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
const client = new FoxgloveClient({ ws });
let messages = 0;
client.on("advertise", (channels) => {
  for (const c of channels) client.subscribe(c.id);
  console.log("subscribed");
});
client.on("message", () => ++messages);
process.on("SIGTERM", () => {
  console.log(`messages ${messages}`);
  process.exit(0);
});
