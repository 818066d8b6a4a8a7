'use strict';
// The anchor of fanout_bench's WebSocket column: a broadcast server on the
// ws package. Every text that the publisher connection (/pub) sends is sent
// on to every subscriber connection (/sub), in order. permessage-deflate is
// off, as on webconfigd's /ws. A subscriber with more than 16 MiB waiting is
// cut off, like webconfigd's clients.
//
// usage: node broadcast.js [PORT]    (0 or none: any free port)
// Prints "listening PORT" once it accepts connections.

const { WebSocketServer } = require('ws');

const kOutputLimit = 16 * 1024 * 1024;
const port = Number(process.argv[2] || 0);
const subscribers = new Set();
const server = new WebSocketServer({
  host: '127.0.0.1',
  port,
  perMessageDeflate: false,
  maxPayload: 1024 * 1024,
  clientTracking: false,
});

server.on('connection', (ws, req) => {
  if (req.url === '/pub') {
    ws.on('message', (data, isBinary) => {
      for (const s of subscribers) {
        if (s.bufferedAmount > kOutputLimit) {
          subscribers.delete(s);
          s.terminate();
          continue;
        }
        s.send(data, { binary: isBinary });
      }
    });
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
