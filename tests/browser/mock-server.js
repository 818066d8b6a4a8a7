// A stand-in for the daemon, for developing the console and for the browser
// checks of the page itself: serves the console's files over HTTP and speaks
// the console's WebSocket protocol (login, subscribe, the management methods,
// poller events, reload notices) from a small in-memory model.
//
//   node mock-server.js [--port 8080] [--web ../../web]
//
// In tests: const mock = await startMock({ port: 0 }); mock.url, mock.emit(ev),
// mock.dropClients(), await mock.restart(), mock.requests, await mock.close().

import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB_ROOT = path.resolve(here, '../../web');

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

async function serveFile(root, req, res) {
  const url = new URL(req.url, 'http://localhost');
  let rel = decodeURIComponent(url.pathname);
  if (rel.endsWith('/')) rel += 'index.html';
  const file = path.resolve(root, `.${rel}`);
  if (file !== root && !file.startsWith(root + path.sep)) {
    res.writeHead(403).end('forbidden');
    return;
  }
  try {
    const body = await fs.readFile(file);
    res.writeHead(200, {
      'content-type': MIME[path.extname(file)] || 'application/octet-stream',
      'cache-control': 'no-store',
    });
    res.end(body);
  } catch {
    res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
  }
}

const err = (code, message) => ({ error: { code, message } });

// The management model behind the methods.
class Model {
  constructor(users) {
    this.users = users;
    this.nextSid = 100;
    this.sessions = new Map(); // sid -> user
    this.changed = false;
    this.lock = null; // {sid, user}
    this.values = { '/system/hostname': 'device' };
    this.reloadAt = 0; // seconds since the epoch
  }
}

export async function startMock({
  port = 0,
  host = '127.0.0.1',
  webRoot = WEB_ROOT,
  users = { admin: 'admin-pw', operator: 'operator-pw' },
  changedMs = 2000,
  editModeMs = 5000,
  noticeMs = 10000,
} = {}) {
  const model = new Model(users);
  const clients = new Set(); // {ws, sid, user, subscribed}
  const requests = []; // every request received, as parsed
  let server;
  let wss;
  let timers = [];

  const broadcastText = (text) => {
    for (const c of clients) if (c.subscribed && c.ws.readyState === 1) c.ws.send(text);
  };
  const broadcast = (ev) => broadcastText(JSON.stringify(ev));
  const sendToSession = (sid, ev) => {
    const text = JSON.stringify(ev);
    for (const c of clients) if (c.subscribed && c.sid === sid && c.ws.readyState === 1) c.ws.send(text);
  };
  const nowS = () => Math.floor(Date.now() / 1000);
  const notice = (left) => ({
    info: [{ data: { time_before_reload: left }, key: 'system-reload' }],
    name: 'ALARM_ENVMON_SHUTDOWN_TIMER',
    type: 90,
  });
  const cfgmgr = (type, name, state) => ({ info: [{ data: { state }, key: 'configuration' }], name, type });
  const reloadDue = () => model.reloadAt && Math.abs(model.reloadAt - nowS()) < 60;

  function answer(c, req) {
    const args = req.args && typeof req.args === 'object' ? req.args : {};
    switch (req.method) {
      case 'session.login': {
        const name = args.username;
        if (typeof name !== 'string') return err(-32602, 'args.username is missing');
        if (users[name] === undefined || users[name] !== args.password) {
          return err(401, 'wrong user name or password');
        }
        const sid = model.nextSid++;
        model.sessions.set(sid, name);
        c.sid = sid;
        c.user = name;
        return { data: { sid, user: name } };
      }
      case 'session.logout':
        model.sessions.delete(c.sid);
        c.sid = null;
        return { data: {} };
      default:
        break;
    }
    if (c.sid === null) return err(1, 'not logged in: send session.login first');
    switch (req.method) {
      case 'subscribe':
        if (!Number.isInteger(req.sub_id)) return err(1, 'subscribe needs sub_id');
        c.subscribed = true;
        if (reloadDue()) c.ws.send(JSON.stringify(notice(model.reloadAt - nowS())));
        return { sub_id: req.sub_id };
      case 'unsubscribe':
        c.subscribed = false;
        return { data: {} };
      case 'configuration.is_changed':
        return { data: { is_changed: model.changed } };
      case 'configuration.edit_mode.is_available':
        return { data: { is_edit_mode_available: !model.lock, locked_by: model.lock ? model.lock.user : null } };
      case 'configuration.get':
        if (typeof args.path !== 'string' || !(args.path in model.values)) {
          return err(404, `args.path ${JSON.stringify(args.path)} names no value`);
        }
        return { data: { path: args.path, source: args.source || 'candidate', value: model.values[args.path] } };
      case 'configuration.edit_mode.enter':
        if (model.lock && model.lock.sid !== c.sid) {
          if (args.take_over !== true) {
            return err(409, `edit mode is locked by user '${model.lock.user}'; pass "take_over": true to take it over`);
          }
          // As the management service does: a notice to the former holder's session only.
          const former = model.lock.sid;
          setImmediate(() => sendToSession(former, {
            info: [{ data: { message: 'your edit lock was taken over' }, key: 'edit-mode' }],
            name: 'EDIT_LOCK_TAKEN_OVER',
            sid: former,
            type: 'MGR_API_NOTICE',
          }));
        }
        model.lock = { sid: c.sid, user: c.user };
        return { data: { locked_by: c.user } };
      case 'configuration.edit_mode.leave':
        if (!model.lock || model.lock.sid !== c.sid) return err(403, 'this session is not in edit mode');
        model.lock = null;
        return { data: {} };
      case 'configuration.set':
        if (!model.lock || model.lock.sid !== c.sid) return err(403, 'enter edit mode first');
        if (typeof args.path !== 'string' || !args.path.startsWith('/')) {
          return err(-32602, 'args.path must be a JSON pointer such as "/system/hostname"');
        }
        model.values[args.path] = args.value;
        model.changed = true;
        return { data: {} };
      case 'configuration.commit':
        if (!model.lock || model.lock.sid !== c.sid) return err(403, 'enter edit mode first');
        if (args.confirm_timeout !== undefined && !Number.isInteger(args.confirm_timeout)) {
          return err(-32602, 'args.confirm_timeout must be an integer');
        }
        model.changed = false;
        setImmediate(() => broadcast(cfgmgr(4852, 'CFGMGR_CONFIG_APPLIED', 'commit')));
        return { data: {} };
      case 'configuration.confirm':
        setImmediate(() => broadcast(cfgmgr(4860, 'CFGMGR_CONFIG_CONFIRM', 'confirm')));
        return { data: {} };
      case 'configuration.rollback':
        setImmediate(() => broadcast(cfgmgr(4859, 'CFGMGR_CONFIG_ROLLBACK', 'rollback')));
        return { data: {} };
      case 'system.reload': {
        const delay = Number.isInteger(args.delay) ? args.delay : 0;
        model.reloadAt = nowS() + delay;
        setImmediate(() => broadcast(notice(model.reloadAt)));
        return { data: { time_before_reload: model.reloadAt } };
      }
      default:
        return err(-32601, `unknown method ${JSON.stringify(req.method)}`);
    }
  }

  function onConnection(ws) {
    const c = { ws, sid: null, user: null, subscribed: false };
    clients.add(c);
    ws.on('message', (data) => {
      let req;
      try {
        req = JSON.parse(String(data));
      } catch {
        ws.send(JSON.stringify(err(1, 'the request is not JSON')));
        return;
      }
      // As the daemon does: the request id is taken off the request and
      // put into its reply.
      const hasId = req !== null && typeof req === 'object' && !Array.isArray(req) && 'id' in req;
      const id = hasId ? req.id : undefined;
      if (hasId) delete req.id;
      const withId = (reply) => JSON.stringify(hasId ? { ...reply, id } : reply);
      requests.push(req);
      if (!req || typeof req !== 'object' || typeof req.method !== 'string') {
        ws.send(withId(err(1, 'a request is an object with a string "method"')));
        return;
      }
      ws.send(withId(answer(c, req)));
    });
    ws.on('close', () => clients.delete(c));
  }

  function arm() {
    timers = [
      setInterval(() => broadcast({
        info: [{ data: { is_changed: model.changed }, key: 'configuration' }],
        name: 'is_changed',
        type: 'ALARM_WEB_IS_CONFIGURATION_CHANGED',
      }), changedMs),
      setInterval(() => broadcast({
        info: [{ data: { is_edit_mode_available: !model.lock, locked_by: model.lock ? model.lock.user : null }, key: 'edit-mode' }],
        name: 'is_edit_mode_available',
        type: 'ALARM_WEB_IS_EDIT_MODE_AVAILABLE',
      }), editModeMs),
      setInterval(() => reloadDue() && broadcast(notice(model.reloadAt - nowS())), noticeMs),
    ];
  }

  async function listen(p) {
    server = http.createServer((req, res) => serveFile(webRoot, req, res));
    wss = new WebSocketServer({ noServer: true });
    wss.on('connection', onConnection);
    server.on('upgrade', (req, socket, head) => {
      if (new URL(req.url, 'http://localhost').pathname !== '/ws') {
        socket.destroy();
        return;
      }
      wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(p, host, resolve);
    });
    arm();
    return server.address().port;
  }

  async function shutdown() {
    for (const t of timers) clearInterval(t);
    timers = [];
    for (const c of clients) c.ws.terminate();
    clients.clear();
    await new Promise((resolve) => wss.close(() => resolve()));
    await new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    });
  }

  let actualPort = await listen(port);
  return {
    get port() {
      return actualPort;
    },
    get url() {
      return `http://${host}:${actualPort}/`;
    },
    model,
    requests,
    emit: broadcast,
    // A text as it is, as a publisher may write one.
    emitText: broadcastText,
    subscribers: () => [...clients].filter((c) => c.subscribed).length,
    // Cuts every connection, as a crashed daemon would.
    dropClients() {
      for (const c of clients) c.ws.terminate();
    },
    // Stops listening, waits `downMs`, and listens again on the same port
    // (sessions are forgotten, as in a restarted daemon).
    async restart(downMs = 0) {
      await shutdown();
      model.sessions.clear();
      if (downMs) await new Promise((r) => setTimeout(r, downMs));
      actualPort = await listen(actualPort);
    },
    close: shutdown,
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const arg = (name, dflt) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : dflt;
  };
  const mock = await startMock({ port: Number(arg('--port', 8080)), webRoot: path.resolve(arg('--web', WEB_ROOT)) });
  console.log(`mock daemon on ${mock.url} (users admin/admin-pw, operator/operator-pw)`);
}
