import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MINUTE_MS, MinuteCounts, scaleTop, seriesSummary } from '../../../web/js/rate.js';

const T = Date.UTC(2027, 0, 2, 10, 35, 0); // the start of a minute

test('events count into the minute of the clock they arrived in, by severity', () => {
  const c = new MinuteCounts(60);
  c.add('bad', T);
  c.add('bad', T + 59_999);
  c.add('good', T + 60_000);
  c.add('whatever', T - 1); // unknown severities count as neutral
  const s = c.series(T + 90_000);
  assert.equal(s.length, 60);
  assert.equal(s[59].startMs, T + MINUTE_MS);
  assert.deepEqual(s.slice(-3).map(({ bad, neutral, good, total }) => [bad, neutral, good, total]), [
    [0, 1, 0, 1],
    [2, 0, 0, 2],
    [0, 0, 1, 1],
  ]);
  const sum = seriesSummary(s);
  assert.deepEqual([sum.total, sum.bad, sum.neutral, sum.good], [4, 2, 1, 1]);
  assert.deepEqual(sum.peak, { total: 2, startMs: T });
});

test('the window slides: minutes older than the hour leave the series and the store', () => {
  const c = new MinuteCounts(60);
  c.add('bad', T);
  // [now, events still in the series]
  for (const [now, total] of [
    [T, 1],
    [T + 59 * MINUTE_MS, 1], // the oldest minute of the window
    [T + 60 * MINUTE_MS, 0],
  ]) {
    assert.equal(seriesSummary(c.series(now)).total, total, String((now - T) / MINUTE_MS));
  }
  // An hour of events keeps at most an hour of buckets.
  for (let m = 0; m < 500; m++) c.add('neutral', T + m * MINUTE_MS);
  assert.equal(c.buckets.size, 60);
  c.clear();
  assert.equal(seriesSummary(c.series(T)).peak, null);
  assert.throws(() => new MinuteCounts(0), RangeError);
});

test('the scale tops at 1, 2 or 5 times a power of ten', () => {
  for (const [n, top] of [[0, 1], [1, 1], [2, 2], [3, 5], [5, 5], [6, 10], [11, 20], [49, 50], [51, 100], [1001, 2000]]) {
    assert.equal(scaleTop(n), top, String(n));
  }
  assert.throws(() => scaleTop(Infinity), RangeError);
});
