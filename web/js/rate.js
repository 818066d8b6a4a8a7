// Events per minute by severity over the last hour, for the console's chart.
// Pure: events are counted into one bucket per minute of the clock; the page
// asks for the series at the present moment and draws it.

export const MINUTE_MS = 60000;
export const SEVERITIES = Object.freeze(['bad', 'neutral', 'good']);

export class MinuteCounts {
  // minutes: how many minutes the series covers (the present one included).
  constructor(minutes = 60) {
    if (!Number.isInteger(minutes) || minutes < 1) throw new RangeError(`minutes must be a positive integer, got ${minutes}`);
    this.minutes = minutes;
    this.buckets = new Map(); // minute number (ms / MINUTE_MS) -> {bad, neutral, good}
    this.newest = -Infinity;
  }

  // Counts one event of `severity` ('bad' | 'neutral' | 'good'; anything
  // else counts as neutral) received at `atMs`.
  add(severity, atMs) {
    const minute = Math.floor(atMs / MINUTE_MS);
    const key = SEVERITIES.includes(severity) ? severity : 'neutral';
    let b = this.buckets.get(minute);
    if (!b) {
      b = { bad: 0, neutral: 0, good: 0 };
      this.buckets.set(minute, b);
    }
    b[key]++;
    if (minute > this.newest) {
      this.newest = minute;
      // Only the window behind the newest minute is ever drawn.
      for (const m of this.buckets.keys()) if (m <= minute - this.minutes) this.buckets.delete(m);
    }
  }

  clear() {
    this.buckets.clear();
    this.newest = -Infinity;
  }

  // One entry per minute, oldest first, the last one being the minute of
  // `nowMs`: {startMs, bad, neutral, good, total}.
  series(nowMs) {
    const last = Math.floor(nowMs / MINUTE_MS);
    const out = [];
    for (let m = last - this.minutes + 1; m <= last; m++) {
      const b = this.buckets.get(m) || { bad: 0, neutral: 0, good: 0 };
      out.push({ startMs: m * MINUTE_MS, ...b, total: b.bad + b.neutral + b.good });
    }
    return out;
  }
}

// Totals of a series and its busiest minute (the latest of equal ones):
// {total, bad, neutral, good, peak: {total, startMs} | null}.
export function seriesSummary(series) {
  const sum = { total: 0, bad: 0, neutral: 0, good: 0, peak: null };
  for (const m of series) {
    for (const k of [...SEVERITIES, 'total']) sum[k] += m[k];
    if (m.total > 0 && (!sum.peak || m.total >= sum.peak.total)) sum.peak = { total: m.total, startMs: m.startMs };
  }
  return sum;
}

// The top of the chart's scale: the smallest of 1, 2, 5, 10, 20, 50, ... that
// is at least `n` (and at least 1, so an empty hour still has a scale).
export function scaleTop(n) {
  if (!(n > 1)) return 1;
  if (!Number.isFinite(n)) throw new RangeError(`no scale reaches ${n}`);
  for (let decade = 1; ; decade *= 10) {
    for (const step of [1, 2, 5]) if (step * decade >= n) return step * decade;
  }
}
