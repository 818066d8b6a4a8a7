// The event log's model: newest first, a cap on retained entries, a pause
// buffer and a text filter. Pure: no DOM; the page renders what it reports.

import { isPollResult, nameBreaks, reloadMomentOf, severityOf, summarizeInfo } from './events.js';

export const DEFAULT_CAP = 1000;

// The type column is as wide as the widest type it shows, in characters; a
// type longer than this wraps after its "_" (the pollers' string types).
export const TYPE_WRAP_CHARS = 12;

// The widest the type column gets: a piece between "_" longer than this
// breaks inside, so that a device's long type cannot push the log (and the
// page) wider than the screen.
export const TYPE_MAX_CHARS = 16;

// The width in characters that the type `text` needs: its length, or, when
// longer than TYPE_WRAP_CHARS, the width it wraps into (its longest piece
// between "_", and at least TYPE_WRAP_CHARS); at most TYPE_MAX_CHARS.
export function typeChars(text) {
  const t = String(text);
  if (t.length <= TYPE_WRAP_CHARS) return t.length;
  // A loop, not Math.max(...pieces): a type of many "_" would pass more
  // arguments than a call takes.
  let chars = TYPE_WRAP_CHARS;
  for (const p of nameBreaks(t)) if (p.length > chars) chars = p.length;
  return Math.min(chars, TYPE_MAX_CHARS);
}

export function makeEntry(seq, ev, receivedAt, raw) {
  return {
    seq,
    receivedAt,
    type: ev.type,
    name: ev.name,
    info: ev.info,
    severity: severityOf(ev),
    summary: summarizeInfo(ev.info),
    moment: reloadMomentOf(ev), // a reload moment, seconds since the epoch, or null
    typeChars: typeChars(ev.type),
    raw: raw === undefined ? JSON.stringify(ev) : raw,
  };
}

// Case-insensitive substring match of `text` against the entry's type or
// name. An empty filter matches everything.
export function matchesFilter(entry, text) {
  const needle = String(text || '').trim().toLowerCase();
  if (!needle) return true;
  return (
    String(entry.type).toLowerCase().includes(needle) ||
    String(entry.name).toLowerCase().includes(needle)
  );
}

export class EventLog {
  // showPolls: whether the pollers' results (isPollResult) are logged; they
  // are counted in pollsHidden when they are not.
  constructor({ cap = DEFAULT_CAP, showPolls = false } = {}) {
    if (!Number.isInteger(cap) || cap < 1) throw new RangeError(`event log cap must be a positive integer, got ${cap}`);
    this.cap = cap;
    this.showPolls = showPolls;
    this.pollsHidden = 0;
    this.entries = []; // shown, newest first
    this.pending = []; // received while paused, oldest first
    this.paused = false;
    this.dropped = 0; // entries pushed out by the cap since the last clear
    this.nextSeq = 1;
    this.widths = new Map(); // typeChars -> how many shown entries need it
  }

  // The width of the type column: what its widest shown type needs (1 when
  // nothing is shown).
  get typeColumnChars() {
    return Math.max(1, ...this.widths.keys());
  }

  #count(entry, by) {
    const n = (this.widths.get(entry.typeChars) || 0) + by;
    if (n > 0) this.widths.set(entry.typeChars, n);
    else this.widths.delete(entry.typeChars);
  }

  // Adds one event. Returns what the view must do:
  // {entry, shown: [entries to put on top, newest first], evicted: [seqs to remove]}.
  // A poll result while showPolls is off gives {entry: null, shown: [], evicted: []}.
  add(ev, receivedAt, raw) {
    if (!this.showPolls && isPollResult(ev)) {
      this.pollsHidden++;
      return { entry: null, shown: [], evicted: [] };
    }
    const entry = makeEntry(this.nextSeq++, ev, receivedAt, raw);
    if (this.paused) {
      this.pending.push(entry);
      // Nothing shown ever keeps more than `cap` entries, so a longer buffer
      // would only be thrown away on resume.
      if (this.pending.length > this.cap) {
        this.pending.shift();
        this.dropped++;
      }
      return { entry, shown: [], evicted: [] };
    }
    return { entry, ...this.#show([entry]) };
  }

  pause() {
    this.paused = true;
  }

  // Shows what arrived while paused. Returns {shown, evicted} as add() does.
  resume() {
    this.paused = false;
    const batch = this.pending;
    this.pending = [];
    return this.#show(batch);
  }

  clear() {
    this.widths.clear();
    this.entries = [];
    this.pending = [];
    this.dropped = 0;
    this.pollsHidden = 0;
  }

  visible(filterText) {
    return this.entries.filter((e) => matchesFilter(e, filterText));
  }

  // `batch` oldest first.
  #show(batch) {
    const shown = batch.slice().reverse();
    this.entries = shown.concat(this.entries);
    const evicted = [];
    if (this.entries.length > this.cap) {
      const gone = this.entries.splice(this.cap);
      this.dropped += gone.length;
      // Entries of this batch that never fit are neither shown nor removed.
      const inBatch = new Set(shown);
      const goneSet = new Set(gone);
      for (const e of gone) {
        if (inBatch.has(e)) continue;
        evicted.push(e.seq);
        this.#count(e, -1);
      }
      const kept = shown.filter((e) => !goneSet.has(e));
      for (const e of kept) this.#count(e, +1);
      return { shown: kept, evicted };
    }
    for (const e of shown) this.#count(e, +1);
    return { shown, evicted };
  }
}
