import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clockText, durationText, momentText, relativeText, stampText } from '../../../web/js/timefmt.js';

// 2027-01-02 10:35:39.042 UTC
const T = Date.UTC(2027, 0, 2, 10, 35, 39, 42);

test('clock times are given in the zone asked for, 24-hour, with the day when it is not today', () => {
  // [zone, moment, now, clock, moment text]
  for (const [zone, ms, now, clock, moment] of [
    ['UTC', T, T, '10:35:39', '10:35:39'],
    ['Asia/Tokyo', T, T, '19:35:39', '19:35:39'],
    ['America/New_York', T, T, '05:35:39', '05:35:39'],
    // Midnight is 00, not 24.
    ['UTC', Date.UTC(2027, 0, 3, 0, 0, 5), T, '00:00:05', '3 Jan 00:00:05'],
    // The same instant can be today in one zone and tomorrow in another.
    ['UTC', T + 14 * 3600e3, T, '00:35:39', '3 Jan 00:35:39'],
    ['America/New_York', T + 14 * 3600e3, T, '19:35:39', '19:35:39'],
  ]) {
    assert.equal(clockText(ms, { timeZone: zone }), clock, `${zone} ${ms}`);
    assert.equal(momentText(ms, now, { timeZone: zone }), moment, `${zone} ${ms}`);
  }
  assert.equal(stampText(T, { timeZone: 'UTC' }), '10:35:39.042');
  assert.equal(stampText(T - 42, { timeZone: 'UTC' }), '10:35:39.000');
});

test('countdowns and ages read in the largest units that matter', () => {
  // [offset of the moment from now in ms, text]
  for (const [offset, text] of [
    [0, 'now'],
    [400, 'now'],
    [28_000, 'in 28 s'],
    [-28_000, '28 s ago'],
    [59_600, 'in 1 min'],
    [245_000, 'in 4 min 5 s'],
    [-3_600_000, '1 h ago'],
    [7_800_000, 'in 2 h 10 min'],
    [86_400_000 * 3 + 3_600_000 * 4, 'in 3 d 4 h'],
  ]) {
    assert.equal(relativeText(T + offset, T), text, String(offset));
  }
  assert.equal(durationText(0), '0 s');
  assert.equal(durationText(3600), '1 h');
});
