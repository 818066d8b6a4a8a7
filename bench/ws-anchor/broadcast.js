'use strict';
// The anchor of fanout_bench's WebSocket column: a broadcast server on the
// ws package, in the cheapest form the package allows. Every text that the
// publisher connection (/pub) sends is sent on to every subscriber connection
// (/sub), in order. permessage-deflate is off, as on webconfigd's /ws. A
// subscriber with more than 16 MiB waiting is cut off, like webconfigd's
// clients.
//
// Each event is framed once, with the package's own framing (Sender.frame),
// not once per subscriber. The frames of one event-loop turn (every message
// the publisher's reads of that turn held) are joined into one buffer after
// the turn, and that one buffer is written to every subscriber: one write per
// subscriber per turn, straight to its socket, where send() would frame,
// queue and write each event for each subscriber.
//
// usage: node broadcast.js [PORT]    (0 or none: any free port)
// Prints "listening PORT" once it accepts connections.

const { WebSocketServer, Sender } = require('ws');

const kOutputLimit = 16 * 1024 * 1024;
const kTextFrame = { fin: true, opcode: 0x01, mask: false, readOnly: false, rsv1: false };
const kBinaryFrame = { ...kTextFrame, opcode: 0x02 };
const port = Number(process.argv[2] || 0);
const subscribers = new Set();
// Header and payload buffers of the frames waiting for the end of the turn.
let pending = [];
let pendingBytes = 0;
let flushQueued = false;

function flush() {
  flushQueued = false;
  const batch = Buffer.concat(pending, pendingBytes);
  pending = [];
  pendingBytes = 0;
  for (const s of subscribers) {
    // Closing or closed: send() would not write either; 'close' removes it.
    if (s.readyState !== s.OPEN) continue;
    // bufferedAmount counts what waits in the socket's stream: what this
    // server wrote and the kernel did not take yet.
    if (s.bufferedAmount > kOutputLimit) {
      subscribers.delete(s);
      s.terminate();
      continue;
    }
    s._socket.write(batch);
  }
}

function publish(data, isBinary) {
  for (const b of Sender.frame(data, isBinary ? kBinaryFrame : kTextFrame)) {
    pending.push(b);
    pendingBytes += b.length;
  }
  if (!flushQueued) {
    flushQueued = true;
    // After the poll phase: every message of this turn's reads is in.
    setImmediate(flush);
  }
}

const server = new WebSocketServer({
  host: '127.0.0.1',
  port,
  perMessageDeflate: false,
  maxPayload: 1024 * 1024,
  clientTracking: false,
});

server.on('connection', (ws, req) => {
  if (req.url === '/pub') {
    ws.on('message', publish);
  } else if (req.url === '/sub') {
    subscribers.add(ws);
    ws.on('close', () => subscribers.delete(ws));
  } else {
    ws.close(1008, 'use /pub or /sub');
  }
  ws.on('error', () => ws.terminate());
});

server.on('listening', () => console.log(`listening ${server.address().port}`));
process.on('SIGTERM', () => process.exit(0));
