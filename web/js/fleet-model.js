// The fleet page's model: what the broker's retained statuses and relayed
// events say about each device, and one merged event log. Pure: no DOM, no
// network; the page feeds it messages and renders what it holds.
//
// Topics and payloads (see docs/fleet.md):
//   <prefix>/<device>/status         {"state":"online"|"degraded"|"offline"|"lost",
//                                     "since","session","heartbeat","heartbeat_s"} (retained)
//   <prefix>/<device>/console        the device console's URL (retained)
//   <prefix>/<device>/events/<type>  one event: {"session","seq","time","event"|"text"},
//                                    or the text with MQTT 5 user properties
//                                    session, seq, time

import { MAX_JSON_DEPTH, eventKind, isPollResult, jsonDeeperThan, summarizeInfo } from './events.js';

export const DEFAULT_ROWS = 500;
export const HISTORY = 50;
export const SEVERITIES = Object.freeze(['critical', 'warning', 'info']);
export const STATES = Object.freeze(['online', 'degraded', 'offline', 'lost']);
// Worst first: the order of the "status" sort.
const RANK = { lost: 0, stale: 1, offline: 2, degraded: 3, unknown: 4, online: 5 };

// Alarm names that speak of something broken, or of something to watch.
const CRITICAL = /(^|_)(DOWN|FAIL|FAILED|FAILURE|ERROR|LOST|CRITICAL|SHUTDOWN|OVERHEAT|FAULT)(_|$)/;
const WARNING = /(^|_)(WARN|WARNING|HIGH|LOW|TIMEOUT|REJECTED|DISASSOCIATED|RETRY|DEGRADED)(_|$)/;

// {device, what: 'status'|'console'|'event', type} or null for a topic that
// is not the fleet's.
export function parseTopic(topic, prefix) {
  const head = `${prefix}/`;
  if (typeof topic !== 'string' || !topic.startsWith(head)) return null;
  const rest = topic.slice(head.length).split('/');
  const device = rest[0];
  if (!device) return null;
  if (rest.length === 2 && (rest[1] === 'status' || rest[1] === 'console')) return { device, what: rest[1], type: null };
  if (rest.length === 3 && rest[1] === 'events' && rest[2]) return { device, what: 'event', type: rest[2] };
  return null;
}

// The severity of an alarm event by its name, or null for events that are
// no alarms (configuration state, reload notices, poller answers).
export function severityOf(ev) {
  if (!ev || typeof ev !== 'object' || eventKind(ev) !== 'alarm') return null;
  const name = String(ev.name || '').toUpperCase();
  if (CRITICAL.test(name)) return 'critical';
  if (WARNING.test(name)) return 'warning';
  return 'info';
}

// Only http(s) links are followed from a device's retained console topic.
function safeUrl(text) {
  try {
    const u = new URL(String(text));
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch {
    return null;
  }
}

const isCount = (v) => Number.isSafeInteger(v) && v >= 0;
const decoder = new TextDecoder();

// Newest-first views of append-only lists, trimmed in steps so that adding
// costs no move of the whole list (2,000 events a second add up).
class Recent {
  constructor(max) {
    this.max = max;
    this.items = []; // oldest first
  }
  add(x) {
    this.items.push(x);
    if (this.items.length >= 2 * this.max) this.items.splice(0, this.items.length - this.max);
  }
  get length() {
    return Math.min(this.items.length, this.max);
  }
  // Newest first, at most max (or `limit`) of them that pass `keep`.
  newest(keep = () => true, limit = this.max) {
    const out = [];
    const stop = Math.max(0, this.items.length - this.max);
    for (let i = this.items.length - 1; i >= stop && out.length < limit; i--) if (keep(this.items[i])) out.push(this.items[i]);
    return out;
  }
}

// The status object, or null when the payload is none. The bare words of
// older relays ("online", "offline") are taken too.
export function parseStatus(text) {
  if (text === 'online' || text === 'offline') return { state: text, since: null, session: null, heartbeat: null, heartbeatS: null, reason: '' };
  let s;
  try {
    s = JSON.parse(text);
  } catch {
    return null;
  }
  if (!s || typeof s !== 'object' || !STATES.includes(s.state)) return null;
  return {
    state: s.state,
    since: isCount(s.since) ? s.since : null,
    session: isCount(s.session) ? s.session : null,
    heartbeat: isCount(s.heartbeat) ? s.heartbeat : null,
    heartbeatS: isCount(s.heartbeat_s) && s.heartbeat_s > 0 ? s.heartbeat_s : null,
    reason: typeof s.reason === 'string' ? s.reason.slice(0, 200) : '',
  };
}

// {session, seq, time, text} of a relayed event: from MQTT 5 user
// properties, else from the JSON envelope; without either, the payload is
// the text and the numbers are null.
export function unwrapEvent(text, props) {
  const p = props || {};
  if (p.seq !== undefined) {
    const n = (v) => (/^[0-9]{1,16}$/.test(String(v)) ? Number(v) : null);
    return { session: n(p.session), seq: n(p.seq), time: n(p.time), text, ev: undefined };
  }
  if (text.startsWith('{"session":')) {
    try {
      const e = JSON.parse(text);
      if (e && isCount(e.session) && isCount(e.seq)) {
        const time = isCount(e.time) ? e.time : null;
        // An event nested too deep to write out again is kept as its text
        // (the relay puts it last, byte for byte).
        if (e.event !== undefined && jsonDeeperThan(text, MAX_JSON_DEPTH + 1)) {
          return { session: e.session, seq: e.seq, time, text: text.slice(text.indexOf(',"event":') + 9, -1), ev: null };
        }
        const inner = e.event !== undefined ? e.event : undefined;
        const raw = typeof e.text === 'string' ? e.text : null;
        return { session: e.session, seq: e.seq, time, text: raw, ev: inner };
      }
    } catch {
      // not an envelope: the text as it is
    }
  }
  return { session: null, seq: null, time: null, text, ev: undefined };
}

function newDevice(id) {
  return {
    id,
    status: 'unknown',
    since: null,
    session: null,
    heartbeat: null, // when the relay last said anything about its status (page clock)
    heartbeatS: null,
    reason: '',
    console: null,
    lastEvent: null,
    events: 0,
    alarms: { critical: 0, warning: 0, info: 0 },
    // The consumer's accounting of the relay's numbers, per session.
    evSession: null,
    highest: 0,
    gaps: 0,
    duplicates: 0,
    history: new Recent(HISTORY),
    version: 0, // grows with every change, so the page redraws only what changed
  };
}

// Case-insensitive substring of the device id, type, name or summary.
export function rowMatches(row, text) {
  const needle = String(text || '').trim().toLowerCase();
  if (!needle) return true;
  return [row.device, row.type, row.name, row.summary].some((v) => String(v).toLowerCase().includes(needle));
}

// The state to show: a status whose heartbeat is older than twice its
// period (and 5 s for the clocks) is stale; so is a device that said
// nothing that long.
export function shownState(d, now) {
  if (d.status === 'online' || d.status === 'degraded') {
    if (d.heartbeat !== null && d.heartbeatS !== null && now - d.heartbeat > 2 * d.heartbeatS * 1000 + 5000) return 'stale';
  }
  return d.status;
}

export class FleetState {
  constructor({ prefix = 'devices', rows = DEFAULT_ROWS } = {}) {
    this.prefix = prefix;
    this.maxRows = rows;
    this.devices = new Map();
    this.log = new Recent(rows);
    this.nextSeq = 1;
  }

  // The merged log, newest first.
  get rows() {
    return this.log.newest();
  }

  #device(id) {
    let d = this.devices.get(id);
    if (!d) {
      d = newDevice(id);
      this.devices.set(id, d);
    }
    return d;
  }

  // Applies one message; returns what it was ('status', 'console', 'event')
  // or null when the topic or payload is not the fleet's. `retained` says
  // the broker kept it (its heartbeat is then the device's clock's, the
  // only word on its age); `props` are MQTT 5 user properties.
  apply(topic, payload, receivedAt = Date.now(), { retained = false, props = null } = {}) {
    const t = parseTopic(topic, this.prefix);
    if (!t) return null;
    const text = typeof payload === 'string' ? payload : decoder.decode(payload);
    if (t.what === 'status') {
      const s = parseStatus(text);
      if (!s) return null;
      const d = this.#device(t.device);
      d.status = s.state;
      d.since = s.since !== null ? s.since : (retained ? null : receivedAt);
      d.session = s.session;
      d.heartbeatS = s.heartbeatS;
      d.heartbeat = retained ? s.heartbeat : receivedAt;
      d.reason = s.reason;
      d.version++;
      return 'status';
    }
    const d = this.#device(t.device);
    if (t.what === 'console') {
      d.console = safeUrl(text);
      d.version++;
      return 'console';
    }
    const u = unwrapEvent(text, props);
    let ev = u.ev;
    if (ev === undefined && u.text !== null) {
      try {
        // Too deep to write out again: read as text, not JSON.
        ev = jsonDeeperThan(u.text) ? null : JSON.parse(u.text);
      } catch {
        ev = null;
      }
    }
    const body = u.text !== null ? u.text : JSON.stringify(ev);
    const isObject = ev !== null && typeof ev === 'object' && !Array.isArray(ev);
    if (u.seq !== null) {
      const earlier = u.session !== null && d.evSession !== null && u.session < d.evSession;
      if (earlier) {
        // A late event of an earlier session: shown, but the numbers of
        // the present session go on as they were.
      } else if (u.session !== d.evSession) {
        d.evSession = u.session;
        d.highest = u.seq;
      } else if (u.seq <= d.highest) {
        d.duplicates++;
        d.version++;
        return 'event'; // a resend: counted, not shown again
      } else {
        if (u.seq > d.highest + 1) d.gaps += u.seq - d.highest - 1;
        d.highest = u.seq;
      }
    }
    // A live relay's events say it is alive.
    if (d.heartbeat !== null && !retained) d.heartbeat = Math.max(d.heartbeat, receivedAt);
    const row = {
      seq: this.nextSeq++,
      receivedAt,
      deviceTime: u.time,
      relaySeq: u.seq,
      device: t.device,
      type: t.type,
      name: isObject && ev.name !== undefined ? String(ev.name) : '',
      // Made when first shown or filtered: most rows are never looked at.
      get summary() {
        const v = isObject ? summarizeInfo(ev.info) : String(body).slice(0, 160);
        Object.defineProperty(this, 'summary', { value: v });
        return v;
      },
      severity: isObject ? severityOf(ev) : null,
      poll: isObject && isPollResult(ev),
    };
    d.events++;
    // The pollers' answers repeat every few seconds: they would hide the
    // last real event of the tile.
    if (!row.poll) d.lastEvent = row;
    if (row.severity) d.alarms[row.severity]++;
    d.history.add(row);
    d.version++;
    this.log.add(row);
    return 'event';
  }

  // Alarm, gap and duplicate counts back to zero (one device, or all).
  clearCounts(id = null) {
    for (const d of this.devices.values()) {
      if (id !== null && d.id !== id) continue;
      d.alarms = { critical: 0, warning: 0, info: 0 };
      d.gaps = 0;
      d.duplicates = 0;
      d.version++;
    }
  }

  // Devices by id, or worst state first ('status'), keeping those whose
  // shown state is in `states` (all when empty).
  deviceList({ sort = 'id', states = [], now = Date.now() } = {}) {
    const byId = (a, b) => a.id.localeCompare(b.id, 'en', { numeric: true });
    let list = [...this.devices.values()];
    if (states.length) list = list.filter((d) => states.includes(shownState(d, now)));
    if (sort === 'status') return list.sort((a, b) => RANK[shownState(a, now)] - RANK[shownState(b, now)] || byId(a, b));
    return list.sort(byId);
  }

  // Newest first: the log's rows (or one device's history) that match.
  visibleRows(filter, { device = null, polls = false, limit = Infinity } = {}) {
    const source = device !== null && this.devices.has(device) ? this.devices.get(device).history : this.log;
    return source.newest((r) => (polls || !r.poll) && rowMatches(r, filter), limit);
  }
}
