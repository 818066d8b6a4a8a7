// The WebSocket protocol of the console: request building, the management
// API's method names, and telling replies from events on one stream.
//
// Every text message the browser sends is one JSON request; the daemon
// answers each request with one reply, in request order, and interleaves
// events (objects with exactly "type", "name" and "info") between them.

import { isEvent, jsonDeeperThan, MAX_JSON_DEPTH } from './events.js';

// Management methods of the device, in one place so they are easy to align
// with the management service.
export const METHODS = Object.freeze({
  login: 'session.login',
  subscribe: 'subscribe',
  unsubscribe: 'unsubscribe',
  editEnter: 'configuration.edit_mode.enter',
  editLeave: 'configuration.edit_mode.leave',
  setValue: 'configuration.set',
  commit: 'configuration.commit',
  confirm: 'configuration.confirm',
  rollback: 'configuration.rollback',
  reload: 'system.reload',
});

// The requests behind the console's action buttons. The daemon replaces
// "args"."user" with the connection's own session, so none is given here.
// Paths of values are JSON pointers ("/system/hostname").
export const ACTIONS = Object.freeze({
  editEnter: (takeOver = false) => ({ method: METHODS.editEnter, args: takeOver ? { take_over: true } : {} }),
  editLeave: () => ({ method: METHODS.editLeave, args: {} }),
  setValue: (path, value) => ({ method: METHODS.setValue, args: { path, value } }),
  // With a confirm timeout the commit is rolled back unless confirmed in time.
  commit: (confirmTimeout = null) => ({
    method: METHODS.commit,
    args: confirmTimeout === null ? {} : { confirm_timeout: confirmTimeout },
  }),
  confirm: () => ({ method: METHODS.confirm, args: {} }),
  rollback: () => ({ method: METHODS.rollback, args: {} }),
  reload: (delaySeconds) => ({ method: METHODS.reload, args: { delay: delaySeconds } }),
});

// Requests are kept well below the daemon's limit on one message (2 MiB),
// past which it closes the connection.
export const MAX_REQUEST_BYTES = 1 << 20;

// The sub_id the console subscribes with.
export const SUB_ID = 1;

// Login names its user "username": "args"."user" is the session the daemon
// fills in for every request of a logged-in connection.
export function loginRequest(user, password) {
  return { method: METHODS.login, args: { username: user, password } };
}

// The error code of a refused login (wrong user name or password).
export const UNAUTHORIZED = 401;

export function subscribeRequest(sid) {
  return { method: METHODS.subscribe, sub_id: SUB_ID, args: { user: { sid } } };
}

// The error of a reply as {code, message}, or null when the reply is no
// error. Error documents of the management API are not all alike: a code or
// a message may be missing, or the error may be a bare string.
export function replyError(reply) {
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) return null;
  if (!('error' in reply)) return null;
  const err = reply.error;
  if (err !== null && typeof err === 'object' && !Array.isArray(err)) {
    const code = typeof err.code === 'number' ? err.code : null;
    const message =
      typeof err.message === 'string' && err.message ? err.message : JSON.stringify(err);
    return { code, message };
  }
  return { code: null, message: typeof err === 'string' ? err : JSON.stringify(err) };
}

export function describeError(err) {
  if (!err) return '';
  return err.code === null || err.code === undefined ? err.message : `${err.message} (code ${err.code})`;
}

// Thrown (as a rejection) when a request cannot be answered.
export class RequestError extends Error {
  constructor(message, { code = null, reply = null } = {}) {
    super(message);
    this.name = 'RequestError';
    this.code = code;
    this.reply = reply;
  }
}

// True when `msg` has the shape of a reply to `request`: an object with
// "data" or "error", or, for a subscription, with "sub_id" (what the
// plug-in answers a subscribe with). Without a request: any of those.
export function isReplyTo(msg, request) {
  if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return false;
  if ('data' in msg || 'error' in msg) return true;
  const subscribing = !request || request.method === METHODS.subscribe;
  return subscribing && 'sub_id' in msg;
}

// A request id nobody else can know: 128 random bits.
export function newRequestId() {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return 'c-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// What the daemon reads of a request (its client stream's limit, the
// delimiter's 4 bytes included, and its nesting limit, MAX_JSON_DEPTH): it
// answers a text past them without reading its id.
const DAEMON_MAX_BYTES = 2 * 1024 * 1024;
const DELIMITER_BYTES = 4;
// Would the daemon answer `text` without its id?
function unreadableText(text) {
  const limit = DAEMON_MAX_BYTES - DELIMITER_BYTES;
  const tooLarge = text.length * 3 > limit && new TextEncoder().encode(text).length > limit;
  return tooLarge || jsonDeeperThan(text);
}

// A reply the daemon gives a request it could not read (too deep, too
// large), which therefore cannot carry the request's id.
function unreadableRequestReply(msg) {
  const err = replyError(msg);
  return !!err && !('id' in msg) && /^request (is not JSON|too large)/.test(err.message);
}

// Matches replies to requests. `send(text)` writes one message; `handle`
// classifies each message received:
//   {kind: 'event', event, raw}
//   {kind: 'reply', request, reply}
//   {kind: 'unexpected', reply}       a reply with no request waiting
//   {kind: 'ignored', raw}            JSON that is neither an event nor the
//                                     reply to a waiting request
//   {kind: 'invalid', raw, error}     not JSON
// Each request goes out with an "id" (newRequestId()) that the daemon puts
// into its reply; only a message with that id settles the request (its
// promise resolves with the reply, errors included, the id taken off), so
// a publisher's text of a reply's shape, delivered as an event, is never
// taken for the real reply. The one reply without an id, the daemon's to a
// request it could not read, settles only such a request.
export class Demux {
  constructor({ newId = newRequestId } = {}) {
    this.waiting = [];
    this.newId = newId;
  }

  get pending() {
    return this.waiting.length;
  }

  // Registers `request` (an object) as sent; returns {text, promise}.
  track(request) {
    const id = this.newId();
    const text = JSON.stringify({ ...request, id });
    let resolve;
    let reject;
    const promise = new Promise((res, rej) => {
      resolve = res;
      reject = rej;
    });
    this.waiting.push({ request, id, unreadable: unreadableText(text), resolve, reject });
    return { text, promise };
  }

  handle(raw) {
    // Deeper text parses, but writing it out again (a summary, the JSON
    // view) would overflow the stack: it is no message the page reads, as
    // the daemon and the plug-in treat it.
    if (jsonDeeperThan(raw)) return { kind: 'invalid', raw, error: `nested deeper than ${MAX_JSON_DEPTH} levels` };
    let msg;
    try {
      msg = JSON.parse(raw);
    } catch (e) {
      return { kind: 'invalid', raw, error: e.message };
    }
    if (isEvent(msg)) return { kind: 'event', event: msg, raw };
    if (!this.waiting.length) {
      return isReplyTo(msg, null) ? { kind: 'unexpected', reply: msg } : { kind: 'ignored', raw };
    }
    if (!isReplyTo(msg, null)) return { kind: 'ignored', raw };
    // An answer without an id can only be the one to a request the daemon
    // could not read: a publisher's text of that shape settles nothing else.
    const at = unreadableRequestReply(msg) ? this.waiting.findIndex((w) => w.unreadable) : this.waiting.findIndex((w) => w.id === msg.id);
    if (at < 0) return { kind: 'ignored', raw };
    const [head] = this.waiting.splice(at, 1);
    const reply = { ...msg };
    delete reply.id;
    head.resolve(reply);
    return { kind: 'reply', request: head.request, reply };
  }

  // Rejects every waiting request (the connection is gone).
  failAll(message) {
    const waiting = this.waiting;
    this.waiting = [];
    for (const w of waiting) w.reject(new RequestError(message));
  }
}

// Parses the text of the raw request box: one JSON object with a string
// "method". Returns {request} or {error}.
export function parseRawRequest(text) {
  const bytes = new TextEncoder().encode(text).length;
  if (bytes > MAX_REQUEST_BYTES) {
    return { error: `the request is ${bytes} bytes; at most ${MAX_REQUEST_BYTES} are sent` };
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return { error: `not valid JSON: ${e.message}` };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    return { error: 'a request is a JSON object, for example {"method":"configuration.is_changed"}' };
  }
  if (typeof value.method !== 'string' || !value.method) {
    return { error: 'the request needs a "method" string' };
  }
  return { request: value };
}

// A value typed by the operator: JSON when it parses (numbers, booleans,
// objects, quoted strings), the plain text otherwise.
export function parseValue(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}
