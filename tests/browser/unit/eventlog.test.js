import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EventLog, TYPE_WRAP_CHARS, matchesFilter, typeChars } from '../../../web/js/eventlog.js';

const ev = (n, type = 4001, name = `ALARM_${n}`) => ({ info: [{ data: { n }, key: 'k' }], name, type });
const names = (entries) => entries.map((e) => e.name);

test('entries are newest first with time, type, name and summary', () => {
  const log = new EventLog();
  const r = log.add(ev(1), 1000, '{"raw":1}');
  log.add(ev(2), 2000);
  assert.deepEqual(names(log.entries), ['ALARM_2', 'ALARM_1']);
  assert.deepEqual(
    { seq: r.entry.seq, at: r.entry.receivedAt, type: r.entry.type, summary: r.entry.summary, raw: r.entry.raw },
    { seq: 1, at: 1000, type: 4001, summary: 'k: n=1', raw: '{"raw":1}' },
  );
  assert.equal(JSON.parse(log.entries[0].raw).name, 'ALARM_2');
});

test('the cap keeps the newest entries and names the ones to remove', () => {
  const log = new EventLog({ cap: 3 });
  for (let i = 1; i <= 3; i++) assert.deepEqual(log.add(ev(i), i).evicted, []);
  const r = log.add(ev(4), 4);
  assert.deepEqual(r.evicted, [1]);
  assert.deepEqual(names(r.shown), ['ALARM_4']);
  assert.deepEqual(names(log.entries), ['ALARM_4', 'ALARM_3', 'ALARM_2']);
  assert.equal(log.dropped, 1);
});

test('a long session stays within the default cap of 1000', () => {
  const log = new EventLog();
  for (let i = 0; i < 2500; i++) log.add(ev(i), i);
  assert.equal(log.entries.length, 1000);
  assert.equal(log.entries[0].name, 'ALARM_2499');
  assert.equal(log.entries[999].name, 'ALARM_1500');
  assert.equal(log.dropped, 1500);
});

test('pause buffers events and resume shows every one of them in order', () => {
  const log = new EventLog({ cap: 10 });
  log.add(ev(1), 1);
  log.pause();
  for (let i = 2; i <= 4; i++) assert.deepEqual(log.add(ev(i), i).shown, []);
  assert.deepEqual(names(log.entries), ['ALARM_1']);
  assert.equal(log.pending.length, 3);
  const r = log.resume();
  assert.deepEqual(names(r.shown), ['ALARM_4', 'ALARM_3', 'ALARM_2']);
  assert.deepEqual(r.evicted, []);
  assert.deepEqual(names(log.entries), ['ALARM_4', 'ALARM_3', 'ALARM_2', 'ALARM_1']);
  assert.equal(log.paused, false);
  assert.equal(log.pending.length, 0);
});

test('a pause longer than the cap keeps the newest events, as an unpaused log would', () => {
  const paused = new EventLog({ cap: 3 });
  const live = new EventLog({ cap: 3 });
  for (const log of [paused, live]) log.add(ev(0), 0);
  paused.pause();
  for (let i = 1; i <= 5; i++) {
    paused.add(ev(i), i);
    live.add(ev(i), i);
  }
  assert.equal(paused.pending.length, 3);
  const r = paused.resume();
  assert.deepEqual(names(paused.entries), names(live.entries));
  assert.deepEqual(names(r.shown), ['ALARM_5', 'ALARM_4', 'ALARM_3']);
  assert.deepEqual(r.evicted, [1]); // the seq of ALARM_0, the only row on screen
  assert.equal(paused.dropped, live.dropped);
});

test('clear empties the log and the pause buffer', () => {
  const log = new EventLog({ cap: 2 });
  for (let i = 0; i < 4; i++) log.add(ev(i), i);
  log.pause();
  log.add(ev(9), 9);
  log.clear();
  assert.deepEqual([log.entries.length, log.pending.length, log.dropped, log.paused], [0, 0, 0, true]);
  log.resume();
  assert.equal(log.add(ev(10), 10).entry.seq, 6); // numbering goes on
});

test('the filter matches type or name text, ignoring case', () => {
  const entries = [
    { type: 'ALARM_WEB_IS_CONFIGURATION_CHANGED', name: 'is_changed' },
    { type: 4852, name: 'CFGMGR_CONFIG_APPLIED' },
    { type: 90, name: 'ALARM_ENVMON_SHUTDOWN_TIMER' },
  ];
  const cases = [
    ['', [0, 1, 2]],
    ['  ', [0, 1, 2]],
    ['cfgmgr', [1]],
    ['4852', [1]],
    ['90', [2]],
    ['CHANGED', [0]],
    ['alarm', [0, 2]],
    ['nothing', []],
  ];
  for (const [text, want] of cases) {
    const got = entries.map((e, i) => (matchesFilter(e, text) ? i : -1)).filter((i) => i >= 0);
    assert.deepEqual(got, want, `filter "${text}"`);
  }
  const log = new EventLog();
  log.add(ev(1, 4852, 'CFGMGR_CONFIG_APPLIED'), 1);
  log.add(ev(2, 90, 'ALARM_ENVMON_SHUTDOWN_TIMER'), 2);
  assert.deepEqual(names(log.visible('cfg')), ['CFGMGR_CONFIG_APPLIED']);
});

test('a cap that is not a positive integer is refused', () => {
  for (const cap of [0, -1, 1.5, '10']) assert.throws(() => new EventLog({ cap }), RangeError);
});

test('poll results stay out of the log unless showPolls is on, and are counted', () => {
  const poll = { info: [{ data: { is_changed: true }, key: 'configuration' }], name: 'is_changed', type: 'ALARM_WEB_IS_CONFIGURATION_CHANGED' };
  const alarm = { info: [], name: 'ALARM_WLC_AP_DOWN', type: 1001 };
  const log = new EventLog({ cap: 3 });
  for (let i = 0; i < 5; i++) assert.deepEqual(log.add(poll, i), { entry: null, shown: [], evicted: [] });
  log.add(alarm, 10);
  // Hidden poll results take no room under the cap.
  assert.deepEqual(log.entries.map((e) => e.name), ['ALARM_WLC_AP_DOWN']);
  assert.equal(log.entries[0].severity, 'bad');
  assert.equal(log.pollsHidden, 5);
  log.showPolls = true;
  log.add(poll, 11);
  assert.deepEqual(log.entries.map((e) => e.name), ['is_changed', 'ALARM_WLC_AP_DOWN']);
  log.clear();
  assert.equal(log.pollsHidden, 0);
});

test('a type needs its own width, or the width it wraps into after its "_"', () => {
  assert.equal(TYPE_WRAP_CHARS, 12);
  // [type, characters]
  for (const [type, chars] of [
    [90, 2],
    [4852, 4],
    [4294967295, 10],
    ['MGR_API_NOTICE', 12], // wraps into "MGR_API_" + "NOTICE"
    ['ALARM_WEB_IS_CONFIGURATION_CHANGED', 14], // "CONFIGURATION_"
    ['X'.repeat(16), 16], // nowhere to wrap
    ['X'.repeat(30), 16], // nowhere to wrap: it breaks inside at the widest
    ['A_' + 'B'.repeat(40), 16],
    ['A_'.repeat(300000), 12], // more pieces than a call takes arguments
  ]) {
    assert.equal(typeChars(type), chars, String(type).slice(0, 40));
  }
});

test('the type column is as wide as the widest shown type, and narrows when it goes', () => {
  const log = new EventLog({ cap: 3 });
  assert.equal(log.typeColumnChars, 1);
  log.add(ev(1, 90), 1);
  log.add(ev(2, 4294967295), 2);
  log.add(ev(3, 4852), 3);
  assert.equal(log.typeColumnChars, 10);
  // Two newer events push the wide one out.
  log.add(ev(4, 90), 4);
  log.add(ev(5, 90), 5);
  assert.equal(log.typeColumnChars, 4);
  // Entries waiting behind a pause are not shown yet; those that never fit
  // are never counted.
  log.pause();
  log.add(ev(6, 'ALARM_WEB_IS_CONFIGURATION_CHANGED'), 6);
  for (let i = 7; i <= 9; i++) log.add(ev(i, 1), i);
  assert.equal(log.typeColumnChars, 4);
  log.resume();
  assert.deepEqual(names(log.entries), ['ALARM_9', 'ALARM_8', 'ALARM_7']);
  assert.equal(log.typeColumnChars, 1);
  log.clear();
  assert.equal(log.typeColumnChars, 1);
});
