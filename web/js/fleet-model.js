// The fleet page's model: what the broker's retained statuses and relayed
// events say about each device, and one merged event log. Pure: no DOM, no
// network; the page feeds it messages and renders what it holds.
//
// Topics (see docs/fleet.md):
//   <prefix>/<device>/status         "online" | "offline" (retained)
//   <prefix>/<device>/console        the device console's URL (retained)
//   <prefix>/<device>/events/<type>  one event's text

import { eventKind, summarizeInfo } from './events.js';

export const DEFAULT_ROWS = 500;
export const SEVERITIES = Object.freeze(['critical', 'warning', 'info']);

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

function newDevice(id) {
  return { id, status: 'unknown', console: null, lastEvent: null, events: 0, alarms: { critical: 0, warning: 0, info: 0 } };
}

// Case-insensitive substring of the device id, type, name or summary.
export function rowMatches(row, text) {
  const needle = String(text || '').trim().toLowerCase();
  if (!needle) return true;
  return [row.device, row.type, row.name, row.summary].some((v) => String(v).toLowerCase().includes(needle));
}

export class FleetState {
  constructor({ prefix = 'devices', rows = DEFAULT_ROWS } = {}) {
    this.prefix = prefix;
    this.maxRows = rows;
    this.devices = new Map();
    this.rows = []; // newest first
    this.nextSeq = 1;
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
  // or null when the topic or payload is not the fleet's.
  apply(topic, payload, receivedAt = Date.now()) {
    const t = parseTopic(topic, this.prefix);
    if (!t) return null;
    const text = typeof payload === 'string' ? payload : new TextDecoder().decode(payload);
    if (t.what === 'status') {
      if (text !== 'online' && text !== 'offline') return null;
      this.#device(t.device).status = text;
      return 'status';
    }
    if (t.what === 'console') {
      this.#device(t.device).console = safeUrl(text);
      return 'console';
    }
    let ev = null;
    try {
      ev = JSON.parse(text);
    } catch {
      ev = null;
    }
    const d = this.#device(t.device);
    const isObject = ev !== null && typeof ev === 'object' && !Array.isArray(ev);
    const row = {
      seq: this.nextSeq++,
      receivedAt,
      device: t.device,
      type: t.type,
      name: isObject && ev.name !== undefined ? String(ev.name) : '',
      summary: isObject ? summarizeInfo(ev.info) : text.slice(0, 160),
      severity: isObject ? severityOf(ev) : null,
    };
    d.events++;
    d.lastEvent = row;
    if (row.severity) d.alarms[row.severity]++;
    this.rows.unshift(row);
    if (this.rows.length > this.maxRows) this.rows.length = this.maxRows;
    return 'event';
  }

  // Devices by id.
  deviceList() {
    return [...this.devices.values()].sort((a, b) => a.id.localeCompare(b.id, 'en', { numeric: true }));
  }

  visibleRows(filter) {
    return this.rows.filter((r) => rowMatches(r, filter));
  }
}
