import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BACKOFF_MS, Session } from '../../../web/js/session.js';

// A WebSocket stand-in that records what the page sends; the test plays the
// daemon by calling open(), reply() and close(). As the daemon does, it
// takes the request id off each request and puts it into the reply (an
// event gets none).
class FakeSocket {
  constructor(url) {
    this.url = url;
    this.sent = [];
    this.ids = [];
    this.closed = false;
  }
  send(text) {
    if (this.closed) throw new Error('socket closed');
    const request = JSON.parse(text);
    this.ids.push(request.id);
    delete request.id;
    this.sent.push(request);
  }
  close() {
    this.closed = true;
  }
  open() {
    this.onopen();
  }
  reply(obj) {
    const event = obj !== null && typeof obj === 'object' && 'type' in obj && 'info' in obj;
    const answer = event || !this.ids.length ? obj : { ...obj, id: this.ids.shift() };
    this.onmessage({ data: JSON.stringify(answer) });
  }
  drop(code = 1006) {
    this.closed = true;
    this.onclose({ code });
  }
}

class FakeTimers {
  constructor() {
    this.queue = [];
    this.nextId = 1;
  }
  setTimeout(fn, ms) {
    const id = this.nextId++;
    this.queue.push({ id, fn, ms });
    return id;
  }
  clearTimeout(id) {
    this.queue = this.queue.filter((t) => t.id !== id);
  }
  runNext() {
    const t = this.queue.shift();
    assert.ok(t, 'a timer is armed');
    t.fn();
    return t.ms;
  }
}

const tick = () => new Promise((r) => setImmediate(r));

function setup() {
  const sockets = [];
  const states = [];
  const events = [];
  const unexpected = [];
  const timers = new FakeTimers();
  const session = new Session({
    url: 'ws://127.0.0.1:8080/ws',
    createSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    timers,
    callbacks: {
      onState: (state, detail) => states.push([state, detail]),
      onEvent: (ev) => events.push(ev),
      onUnexpected: (r) => unexpected.push(r),
    },
  });
  return { session, sockets, states, events, unexpected, timers, last: () => sockets[sockets.length - 1] };
}

// Drives one socket through login and subscription.
async function admit(t, sid = 7) {
  const s = t.last();
  s.open();
  await tick();
  s.reply({ data: { sid, user: 'admin' } });
  await tick();
  s.reply({ sub_id: 1 });
  await tick();
  return s;
}

const notice = { info: [{ data: { time_before_reload: 30 }, key: 'system-reload' }], name: 'ALARM_ENVMON_SHUTDOWN_TIMER', type: 90 };

test('login sends the credentials, then subscribes with the session id', async () => {
  const t = setup();
  t.session.login('admin', 'secret');
  const s = await admit(t, 42);
  assert.deepEqual(s.sent, [
    { method: 'session.login', args: { username: 'admin', password: 'secret' } },
    { method: 'subscribe', sub_id: 1, args: { user: { sid: 42 } } },
  ]);
  assert.deepEqual(
    t.states.map(([st]) => st),
    ['connecting', 'logging-in', 'subscribing', 'live'],
  );
  assert.deepEqual(t.states.at(-1)[1], { user: 'admin', sid: 42, reconnected: false });
});

test('a wrong password ends at the login form with the API message and no retry', async () => {
  const t = setup();
  t.session.login('admin', 'wrong');
  const s = t.last();
  s.open();
  await tick();
  s.reply({ error: { code: 1, message: 'wrong user name or password' } });
  await tick();
  assert.equal(t.session.state, 'logged-out');
  assert.equal(t.session.detail.message, 'Login failed: wrong user name or password (code 1)');
  assert.equal(s.closed, true);
  assert.equal(t.timers.queue.length, 0);
  assert.equal(t.sockets.length, 1);
  // The form can be used again.
  t.session.login('admin', 'secret');
  await admit(t);
  assert.equal(t.session.state, 'live');
});

test('an unreachable daemon on the first login is reported, not retried', async () => {
  const t = setup();
  t.session.login('admin', 'secret');
  t.last().drop(1006);
  assert.equal(t.session.state, 'logged-out');
  assert.match(t.session.detail.message, /Cannot reach the console service: connection to the daemon lost \(code 1006\)/);
  assert.equal(t.timers.queue.length, 0);
});

test('a lost connection reconnects, logs in again and re-subscribes', async () => {
  const t = setup();
  t.session.login('admin', 'secret');
  await admit(t, 7);
  t.last().drop();
  assert.equal(t.session.state, 'reconnecting');
  assert.equal(t.session.detail.attempt, 1);
  assert.match(t.session.detail.message, /connection to the daemon lost/);

  // The daemon is still down: each retry waits longer, up to the last step.
  const waits = [];
  for (let i = 0; i < BACKOFF_MS.length + 1; i++) {
    waits.push(t.timers.runNext());
    t.last().drop();
  }
  assert.deepEqual(waits, [...BACKOFF_MS, BACKOFF_MS.at(-1)]);

  t.timers.runNext();
  const s = await admit(t, 8);
  assert.deepEqual(s.sent.map((r) => r.method), ['session.login', 'subscribe']);
  assert.deepEqual(s.sent[1].args, { user: { sid: 8 } });
  assert.equal(t.session.state, 'live');
  assert.equal(t.session.detail.reconnected, true);
  assert.ok(t.states.some(([st, d]) => st === 'logging-in' && d.reconnecting));

  // Once live again the backoff starts over.
  t.last().drop();
  assert.equal(t.session.detail.delayMs, BACKOFF_MS[0]);
});

test('a refused login after a loss keeps retrying (the daemon may still be starting)', async () => {
  const t = setup();
  t.session.login('admin', 'secret');
  await admit(t);
  t.last().drop();
  t.timers.runNext();
  const s = t.last();
  s.open();
  await tick();
  s.reply({ error: { code: 500, message: 'management service unavailable' } });
  await tick();
  assert.equal(t.session.state, 'reconnecting');
  assert.match(t.session.detail.message, /management service unavailable/);
  assert.equal(s.closed, true);
  t.timers.runNext();
  await admit(t);
  assert.equal(t.session.state, 'live');
});

test('events are delivered in every state, including before the subscription reply', async () => {
  const t = setup();
  t.session.login('admin', 'secret');
  const s = t.last();
  s.open();
  await tick();
  s.reply({ data: { sid: 1, user: 'admin' } });
  await tick();
  s.reply(notice); // sent before the subscription is answered
  s.reply({ sub_id: 1 });
  await tick();
  assert.deepEqual(t.events, [notice]);
  assert.equal(t.session.state, 'live');
  s.reply({ data: 'stray' });
  assert.deepEqual(t.unexpected, [{ data: 'stray' }]);
});

test('calls need a live session, and a loss rejects the ones in flight', async () => {
  const t = setup();
  await assert.rejects(t.session.call({ method: 'configuration.commit' }), /not connected \(logged-out\)/);
  t.session.login('admin', 'secret');
  const s = await admit(t);
  const ok = t.session.call({ method: 'configuration.commit' });
  const err = t.session.call({ method: 'configuration.confirm' });
  const lost = t.session.call({ method: 'system.reload' });
  s.reply({ data: {} });
  s.reply({ error: { code: 2, message: 'not in edit mode' } });
  assert.deepEqual(await ok, { data: {} });
  assert.deepEqual(await err, { error: { code: 2, message: 'not in edit mode' } });
  s.drop();
  await assert.rejects(lost, /connection to the daemon lost/);
  await assert.rejects(t.session.call({ method: 'x' }), /not connected \(reconnecting\)/);
});

test('credentials refused after a loss end the session instead of retrying', async () => {
  const t = setup();
  t.session.login('admin', 'secret');
  await admit(t);
  t.last().drop();
  t.timers.runNext();
  const s = t.last();
  s.open();
  await tick();
  s.reply({ error: { code: 401, message: 'wrong user name or password' } });
  await tick();
  assert.equal(t.session.state, 'logged-out');
  assert.match(t.session.detail.message, /wrong user name or password \(code 401\)/);
  assert.equal(t.timers.queue.length, 0);
});

test('logout stops reconnecting and ignores the old socket', async () => {
  const t = setup();
  t.session.login('admin', 'secret');
  const s = await admit(t);
  s.drop();
  t.session.logout();
  assert.equal(t.timers.queue.length, 0);
  assert.equal(t.session.state, 'logged-out');
  assert.equal(t.session.detail.message, 'Logged out.');
  s.onclose({ code: 1006 }); // a late close of the old socket changes nothing
  assert.equal(t.session.state, 'logged-out');
  assert.throws(() => {
    t.session.login('admin', 'secret');
    t.session.login('admin', 'secret');
  }, /cannot log in while connecting/);
});
