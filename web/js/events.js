// Events pushed by the device: recognising them, naming their kind and
// summarising their "info" in one line. Pure functions, no DOM.

export const CHANGED_TYPE = 'ALARM_WEB_IS_CONFIGURATION_CHANGED';
export const EDIT_MODE_TYPE = 'ALARM_WEB_IS_EDIT_MODE_AVAILABLE';
export const RELOAD_NAME = 'ALARM_ENVMON_SHUTDOWN_TIMER';
export const RELOAD_KEY = 'system-reload';

// The deepest nesting of arrays and objects the daemon and the plug-in
// read as JSON; they take deeper text for text that is not JSON.
export const MAX_JSON_DEPTH = 64;

// True when an array or object in the JSON `text` is nested deeper than
// `max` levels (brackets inside strings do not count). Such text parses,
// but JSON.stringify of it overflows the stack.
export function jsonDeeperThan(text, max = MAX_JSON_DEPTH) {
  let depth = 0;
  let inString = false;
  let escaped = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (escaped) escaped = false;
      else if (c === 0x5c) escaped = true; // backslash
      else if (c === 0x22) inString = false; // quote
    } else if (c === 0x22) inString = true;
    else if (c === 0x5b || c === 0x7b) {
      if (++depth > max) return true; // [ {
    } else if (c === 0x5d || c === 0x7d) depth--; // ] }
  }
  return false;
}

// Configuration-manager notifications, by command code.
export const CFGMGR_EVENTS = Object.freeze({
  4852: { name: 'CFGMGR_CONFIG_APPLIED', state: 'commit' },
  4858: { name: 'CFGMGR_CONFIG_RESTORE', state: 'restore' },
  4859: { name: 'CFGMGR_CONFIG_ROLLBACK', state: 'rollback' },
  4860: { name: 'CFGMGR_CONFIG_CONFIRM', state: 'confirm' },
});

// A "time_before_reload" this large is a moment (seconds since the epoch, as
// the original announcement carries it), not a number of seconds left (as the
// periodic notice carries it). No countdown lasts three years.
const MOMENT_THRESHOLD = 100000000;
// The farthest moment a Date holds (8.64e15 ms either side of the epoch), in
// seconds: one beyond it is no time the page can show, and no reload.
const MOMENT_MAX = 8.64e12;

const SUMMARY_MAX = 160;

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// An event carries "type", "name" and "info". Events of the device have
// exactly these three members, but texts published on the management
// service's event socket are passed on as they were written and also carry
// their addressee ("sid"); so an object counts as an event when it has the
// three members and none of the members that make up a reply ("data",
// "error", "sub_id").
const REPLY_MEMBERS = ['data', 'error', 'sub_id'];

export function isEvent(msg) {
  if (!isPlainObject(msg)) return false;
  if (!('type' in msg && 'name' in msg && 'info' in msg)) return false;
  return !REPLY_MEMBERS.some((k) => k in msg);
}

function entries(ev) {
  return Array.isArray(ev.info) ? ev.info.filter(isPlainObject) : [];
}

function firstEntry(ev, key) {
  return entries(ev).find((e) => e.key === key);
}

// The kind of an event decides which state tile it feeds.
//   'changed' | 'edit-mode' | 'reload' | 'cfgmgr' | 'alarm' | 'other'
export function eventKind(ev) {
  if (ev.type === CHANGED_TYPE) return 'changed';
  if (ev.type === EDIT_MODE_TYPE) return 'edit-mode';
  if (typeof ev.type === 'number' && CFGMGR_EVENTS[ev.type]) return 'cfgmgr';
  if (firstEntry(ev, RELOAD_KEY) || ev.name === RELOAD_NAME) return 'reload';
  if (typeof ev.type === 'number') return 'alarm';
  return 'other';
}

// {isChanged} from a change event, or null when the event does not carry it.
export function changedOf(ev) {
  const e = firstEntry(ev, 'configuration');
  if (ev.type !== CHANGED_TYPE || !e || !isPlainObject(e.data)) return null;
  if (typeof e.data.is_changed !== 'boolean') return null;
  return { isChanged: e.data.is_changed };
}

// {available, lockedBy} from an edit-mode event, or null.
export function editModeOf(ev) {
  const e = firstEntry(ev, 'edit-mode');
  if (ev.type !== EDIT_MODE_TYPE || !e || !isPlainObject(e.data)) return null;
  if (typeof e.data.is_edit_mode_available !== 'boolean') return null;
  const lockedBy = e.data.locked_by === undefined ? null : e.data.locked_by;
  return { available: e.data.is_edit_mode_available, lockedBy };
}

// {state, name, type} from a configuration-manager event, or null.
export function cfgmgrOf(ev) {
  if (typeof ev.type !== 'number' || !CFGMGR_EVENTS[ev.type]) return null;
  const e = firstEntry(ev, 'configuration');
  const state =
    e && isPlainObject(e.data) && typeof e.data.state === 'string'
      ? e.data.state
      : CFGMGR_EVENTS[ev.type].state;
  return { state, name: String(ev.name), type: ev.type };
}

// The moment of the reload (seconds since the epoch) that an announcement
// carries, or null for a notice of seconds left and for any other event.
export function reloadMomentOf(ev) {
  const e = firstEntry(ev, RELOAD_KEY);
  if (!e || !isPlainObject(e.data)) return null;
  const t = e.data.time_before_reload;
  return isMoment(t) ? Math.trunc(t) : null;
}

// Seconds left before the reload, from a "system-reload" entry, or null.
// The periodic notice carries the seconds left; the announcement itself
// carries the moment, which is turned into seconds left against `nowMs`.
export function reloadSecondsOf(ev, nowMs) {
  const e = firstEntry(ev, RELOAD_KEY);
  if (!e || !isPlainObject(e.data)) return null;
  const t = e.data.time_before_reload;
  if (typeof t !== 'number' || !Number.isFinite(t)) return null;
  if (Math.abs(t) < MOMENT_THRESHOLD) return Math.trunc(t);
  return isMoment(t) ? Math.trunc(t) - Math.floor(nowMs / 1000) : null;
}

// Is `t` (a "time_before_reload") a moment rather than seconds left, and
// one a Date can hold?
export function isMoment(t) {
  return typeof t === 'number' && Number.isFinite(t) && Math.abs(t) >= MOMENT_THRESHOLD && Math.abs(t) <= MOMENT_MAX;
}

function compact(value) {
  if (typeof value === 'string') return JSON.stringify(value);
  const text = JSON.stringify(value);
  return text === undefined ? String(value) : text;
}

function entrySummary(e) {
  const key = typeof e.key === 'string' ? e.key : '?';
  if ('id' in e && !('data' in e)) return `${key}: id=${compact(e.id)}`;
  if (isPlainObject(e.data)) {
    const parts = Object.keys(e.data).map((k) => `${k}=${compact(e.data[k])}`);
    return `${key}: ${parts.join(', ')}`;
  }
  const rest = Object.keys(e).filter((k) => k !== 'key');
  return rest.length ? `${key}: ${rest.map((k) => `${k}=${compact(e[k])}`).join(', ')}` : key;
}

// One line describing "info": each entry's key and its data or id.
export function summarizeInfo(info) {
  if (!Array.isArray(info)) return compact(info);
  if (info.length === 0) return '(no details)';
  const text = info
    .map((e) => (isPlainObject(e) ? entrySummary(e) : compact(e)))
    .join('; ');
  return text.length > SUMMARY_MAX ? `${text.slice(0, SUMMARY_MAX - 1)}…` : text;
}

// The pollers' results: the device repeats them every few seconds while a
// client is subscribed. They feed the tiles; the log keeps them out unless
// asked to.
export function isPollResult(ev) {
  const kind = eventKind(ev);
  return kind === 'changed' || kind === 'edit-mode';
}

// Severity of an alarm, for the colour of its log row: 'bad', 'good' or
// 'neutral'. Decided by the words of its name (split at "_") and by the
// "type" of its progress entries; a bad word wins over a good one
// ("DISASSOCIATED" is bad although it ends in "ASSOCIATED").
const BAD_WORDS = new Set(['DOWN', 'ERROR', 'DISASSOCIATED', 'SHUTDOWN', 'FAILED', 'FAILURE', 'REJECTED', 'LOST']);
const GOOD_WORDS = new Set(['UP', 'SUCCESS', 'ASSOCIATED', 'RESTORED', 'JOINED']);
const BAD_PROGRESS = new Set(['error']);
const GOOD_PROGRESS = new Set(['success', 'result']);

export function severityOf(ev) {
  const words = typeof ev.name === 'string' ? ev.name.toUpperCase().split('_') : [];
  const progress = entries(ev)
    .map((e) => (isPlainObject(e.data) && typeof e.data.type === 'string' ? e.data.type : null))
    .filter((t) => t !== null);
  if (words.some((w) => BAD_WORDS.has(w)) || progress.some((t) => BAD_PROGRESS.has(t))) return 'bad';
  if (words.some((w) => GOOD_WORDS.has(w)) || progress.some((t) => GOOD_PROGRESS.has(t))) return 'good';
  return 'neutral';
}

// A value (a summary, a JSON text, an id) in the pieces between which a line
// may break: after "," ";" "_" "=" "&" "|", after ":" that opens a JSON value,
// and after "/", "." or "-" between a word and a letter. So paths break between
// their steps and names between their words, while numbers, addresses
// ("10.0.0.1", "02:00:5e:00:00:01") and times stay whole.
//   '{"path":"/system/hostname"}' -> ['{"path":', '"/system/', 'hostname"}']
export function valueBreaks(text) {
  return String(text).split(/(?<=[,;_=&|])(?=.)|(?<=:)(?=["{[])|(?<=\w[/.-])(?=[A-Za-z])/);
}

// A name in the pieces between which a line may break: after each "_".
//   'ALARM_WLC_AP_UP' -> ['ALARM_', 'WLC_', 'AP_', 'UP']
export function nameBreaks(name) {
  return String(name).split(/(?<=_)/);
}
