// The console's session: one WebSocket to the daemon, login, subscription,
// and automatic reconnection (with a fresh login and subscription) when the
// connection is lost. No DOM: the socket and the timers are handed in, so the
// same logic runs under node's test runner with a fake socket.
//
// States (reported through onState(state, detail)):
//   'logged-out'   no session; detail.message says why (wrong password, ...)
//   'connecting'   opening the first connection
//   'logging-in'   connected, waiting for the login reply
//   'subscribing'  logged in, waiting for the subscription reply
//                  (both with detail.reconnecting after a loss)
//   'live'         subscribed: events flow
//   'reconnecting' the connection was lost; detail.attempt, detail.delayMs,
//                  detail.message (what went wrong last)

import {
  Demux,
  RequestError,
  UNAUTHORIZED,
  describeError,
  loginRequest,
  replyError,
  subscribeRequest,
} from './protocol.js';

export const BACKOFF_MS = Object.freeze([500, 1000, 2000, 4000, 5000]);

export class Session {
  // url: the WebSocket address. createSocket(url): a WebSocket-like object.
  // callbacks: onState, onEvent(event, raw), onUnexpected(reply), onInvalid(raw, error).
  constructor({ url, createSocket, timers = globalThis, callbacks = {} }) {
    this.url = url;
    this.createSocket = createSocket;
    this.timers = timers;
    this.cb = callbacks;
    this.state = 'logged-out';
    this.detail = {};
    this.socket = null;
    this.demux = new Demux();
    this.credentials = null;
    this.user = null;
    this.sid = null;
    this.wasLive = false; // a subscription has succeeded since login()
    this.attempt = 0;
    this.retryTimer = null;
    this.generation = 0; // bumps with every socket; stale callbacks are ignored
  }

  #set(state, detail = {}) {
    this.state = state;
    this.detail = detail;
    if (this.cb.onState) this.cb.onState(state, detail);
  }

  login(user, password) {
    if (this.state !== 'logged-out') throw new Error(`cannot log in while ${this.state}`);
    if (!user) {
      this.#set('logged-out', { message: 'Enter a user name.' });
      return;
    }
    this.credentials = { user, password };
    this.wasLive = false;
    this.attempt = 0;
    this.#set('connecting', {});
    this.#open();
  }

  logout(message = 'Logged out.') {
    this.credentials = null;
    this.user = null;
    this.sid = null;
    this.wasLive = false;
    this.#stopRetry();
    this.#drop();
    this.#set('logged-out', { message });
  }

  // Sends one request while live; resolves with the reply as received
  // (error replies included), rejects when there is no connection or it is
  // lost before the reply.
  call(request) {
    if (this.state !== 'live') {
      return Promise.reject(new RequestError(`not connected (${this.state})`));
    }
    return this.#send(request);
  }

  #send(request) {
    const { text, promise } = this.demux.track(request);
    try {
      this.socket.send(text);
    } catch (e) {
      this.demux.failAll(`send failed: ${e.message}`);
    }
    return promise;
  }

  #open() {
    const gen = ++this.generation;
    let socket;
    try {
      socket = this.createSocket(this.url);
    } catch (e) {
      this.#lost(`cannot open ${this.url}: ${e.message}`);
      return;
    }
    this.socket = socket;
    const current = () => gen === this.generation;
    socket.onopen = () => current() && this.#loginOnSocket();
    socket.onmessage = (m) => current() && this.#message(typeof m.data === 'string' ? m.data : String(m.data));
    socket.onerror = () => {}; // a close event always follows
    socket.onclose = (ev) => {
      if (!current()) return;
      this.socket = null;
      const why = ev && ev.code && ev.code !== 1000 && ev.code !== 1005 ? ` (code ${ev.code})` : '';
      this.#lost(`connection to the daemon lost${why}`);
    };
  }

  #drop() {
    this.generation++;
    const s = this.socket;
    this.socket = null;
    this.demux.failAll('connection closed');
    if (s) {
      try {
        s.close();
      } catch {
        // already closed
      }
    }
  }

  #message(raw) {
    const r = this.demux.handle(raw);
    if (r.kind === 'event') {
      if (this.cb.onEvent) this.cb.onEvent(r.event, r.raw);
    } else if (r.kind === 'unexpected') {
      if (this.cb.onUnexpected) this.cb.onUnexpected(r.reply);
    } else if (r.kind === 'invalid') {
      if (this.cb.onInvalid) this.cb.onInvalid(r.raw, r.error);
    }
  }

  async #loginOnSocket() {
    const gen = this.generation;
    const { user, password } = this.credentials;
    this.#set('logging-in', { reconnecting: this.wasLive });
    let reply;
    try {
      reply = await this.#send(loginRequest(user, password));
    } catch {
      return; // the close handler reports the loss
    }
    if (gen !== this.generation) return;
    const err = replyError(reply);
    const sid = reply && reply.data && reply.data.sid;
    if (err || !Number.isInteger(sid)) {
      const why = err ? describeError(err) : `unexpected answer ${JSON.stringify(reply)}`;
      this.#refused(`Login failed: ${why}`, err !== null && err.code === UNAUTHORIZED);
      return;
    }
    this.sid = sid;
    this.user = typeof reply.data.user === 'string' ? reply.data.user : user;
    this.#set('subscribing', { reconnecting: this.wasLive });
    try {
      reply = await this.#send(subscribeRequest(sid));
    } catch {
      return;
    }
    if (gen !== this.generation) return;
    const subErr = replyError(reply);
    if (subErr) {
      this.#refused(`Subscription refused: ${describeError(subErr)}`);
      return;
    }
    const reconnected = this.wasLive;
    this.wasLive = true;
    this.attempt = 0;
    this.#set('live', { user: this.user, sid: this.sid, reconnected });
  }

  // The daemon answered but would not let us in. On the first login, and
  // whenever the credentials themselves are refused, the operator must act;
  // otherwise (after a loss) the daemon or its management service may still
  // be starting, so keep trying.
  #refused(message, final = false) {
    if (!this.wasLive || final) {
      this.wasLive = false;
      this.credentials = null;
      this.#drop();
      this.#set('logged-out', { message });
      return;
    }
    this.#drop();
    this.#retry(message);
  }

  #lost(message) {
    this.demux.failAll(message);
    if (this.state === 'logged-out') return;
    if (!this.wasLive) {
      this.credentials = null;
      this.#set('logged-out', { message: `Cannot reach the console service: ${message}.` });
      return;
    }
    this.#retry(message);
  }

  #retry(message) {
    this.#stopRetry();
    const delayMs = BACKOFF_MS[Math.min(this.attempt, BACKOFF_MS.length - 1)];
    this.attempt++;
    this.#set('reconnecting', { attempt: this.attempt, delayMs, message });
    this.retryTimer = this.timers.setTimeout(() => {
      this.retryTimer = null;
      if (this.state === 'reconnecting') this.#open();
    }, delayMs);
  }

  #stopRetry() {
    if (this.retryTimer !== null) {
      this.timers.clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
  }
}
