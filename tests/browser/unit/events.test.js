import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  cfgmgrOf,
  changedOf,
  editModeOf,
  eventKind,
  isEvent,
  isPollResult,
  nameBreaks,
  reloadMomentOf,
  reloadSecondsOf,
  severityOf,
  summarizeInfo,
  valueBreaks,
} from '../../../web/js/events.js';

const changed = (v) => ({
  info: [{ data: { is_changed: v }, key: 'configuration' }],
  name: 'is_changed',
  type: 'ALARM_WEB_IS_CONFIGURATION_CHANGED',
});
const editMode = (data) => ({
  info: [{ data, key: 'edit-mode' }],
  name: 'is_edit_mode_available',
  type: 'ALARM_WEB_IS_EDIT_MODE_AVAILABLE',
});
const notice = (t) => ({
  info: [{ data: { time_before_reload: t }, key: 'system-reload' }],
  name: 'ALARM_ENVMON_SHUTDOWN_TIMER',
  type: 90,
});
const commit = { info: [{ data: { state: 'commit' }, key: 'configuration' }], name: 'CFGMGR_CONFIG_APPLIED', type: 4852 };

test('an event has type, name and info and no reply member; everything else is a reply', () => {
  const cases = [
    [changed(true), true],
    [{ type: 1, name: 'x', info: [] }, true],
    // A notice from the management service keeps its addressee.
    [{ info: [], name: 'EDIT_LOCK_TAKEN_OVER', sid: 5, type: 'MGR_API_NOTICE' }, true],
    [{ type: 1, name: 'x', info: [], sub_id: 1 }, false],
    [{ type: 1, name: 'x', info: [], data: {} }, false],
    [{ type: 1, name: 'x', info: [], error: {} }, false],
    [{ sub_id: 1 }, false],
    [{ data: { sid: 3 } }, false],
    [{ error: { code: 1, message: 'bad' } }, false],
    [{ type: 1, name: 'x' }, false],
    [[1, 2, 3], false],
    [null, false],
    ['text', false],
  ];
  for (const [msg, want] of cases) assert.equal(isEvent(msg), want, JSON.stringify(msg));
});

test('each event is sorted to the tile it feeds', () => {
  const cases = [
    [changed(false), 'changed'],
    [editMode({ is_edit_mode_available: true, locked_by: null }), 'edit-mode'],
    [commit, 'cfgmgr'],
    [{ ...commit, type: 4859, name: 'CFGMGR_CONFIG_ROLLBACK' }, 'cfgmgr'],
    [notice(30), 'reload'],
    [{ info: [{ id: 'AP-1', key: 'access-points' }], name: 'ALARM_WLC_AP_DOWN', type: 4001 }, 'alarm'],
    [{ info: [], name: 'ALARM_X', type: 4294967295 }, 'alarm'],
    [{ info: [], name: 'whatever', type: 'SOMETHING' }, 'other'],
  ];
  for (const [ev, want] of cases) assert.equal(eventKind(ev), want, ev.name);
});

test('poller events give their flags; malformed ones give nothing', () => {
  assert.deepEqual(changedOf(changed(true)), { isChanged: true });
  assert.deepEqual(changedOf(changed(false)), { isChanged: false });
  assert.equal(changedOf(changed('yes')), null);
  assert.equal(changedOf({ ...changed(true), info: [] }), null);
  assert.equal(changedOf({ ...changed(true), type: 90 }), null);

  assert.deepEqual(editModeOf(editMode({ is_edit_mode_available: false, locked_by: 'admin' })), {
    available: false,
    lockedBy: 'admin',
  });
  // A missing locked_by reads as null, any other value is kept as it is.
  assert.deepEqual(editModeOf(editMode({ is_edit_mode_available: true })), { available: true, lockedBy: null });
  assert.deepEqual(editModeOf(editMode({ is_edit_mode_available: false, locked_by: { sid: 4 } })).lockedBy, { sid: 4 });
  assert.equal(editModeOf(editMode({ locked_by: 'admin' })), null);
  assert.equal(editModeOf({ ...editMode({ is_edit_mode_available: true }), info: 'nope' }), null);
});

test('configuration-manager events give their state word', () => {
  assert.deepEqual(cfgmgrOf(commit), { state: 'commit', name: 'CFGMGR_CONFIG_APPLIED', type: 4852 });
  // The state word comes from the code when the entry lacks it.
  assert.equal(cfgmgrOf({ info: [], name: 'CFGMGR_CONFIG_CONFIRM', type: 4860 }).state, 'confirm');
  assert.equal(cfgmgrOf({ info: [], name: 'X', type: 4853 }), null);
  assert.equal(cfgmgrOf({ info: [], name: 'X', type: '4852' }), null);
});

test('reload time is seconds left in a notice and a moment in the announcement', () => {
  const now = 1_700_000_000_500; // ms, half a second past a whole second
  const cases = [
    [notice(30), 30],
    [notice(0), 0],
    [notice(-59), -59],
    [notice(1_700_000_030), 30],
    [notice(1_699_999_990), -10],
    [notice('30'), null],
    // Moments no Date holds: no reload the page can count down to.
    [notice(1e13), null],
    [notice(-1e13), null],
    [{ ...notice(30), info: [{ key: 'system-reload' }] }, null],
    [changed(true), null],
  ];
  for (const [ev, want] of cases) assert.equal(reloadSecondsOf(ev, now), want, JSON.stringify(ev.info));
});

test('info is summarised in one line', () => {
  const cases = [
    [[], '(no details)'],
    [[{ data: { is_changed: true }, key: 'configuration' }], 'configuration: is_changed=true'],
    [
      [{ data: { is_edit_mode_available: false, locked_by: 'admin' }, key: 'edit-mode' }],
      'edit-mode: is_edit_mode_available=false, locked_by="admin"',
    ],
    [
      [
        { id: 'AP-7', key: 'access-points' },
        { id: 5, key: 'clients' },
      ],
      'access-points: id="AP-7"; clients: id=5',
    ],
    [[{ data: { message: { a: 1 }, type: 'started' }, key: 'ap-troubleshooting' }], 'ap-troubleshooting: message={"a":1}, type="started"'],
    ['odd', '"odd"'],
  ];
  for (const [info, want] of cases) assert.equal(summarizeInfo(info), want);

  const long = summarizeInfo([{ data: { text: 'x'.repeat(500) }, key: 'k' }]);
  assert.equal(long.length, 160);
  assert.ok(long.endsWith('…'));
  assert.ok(!long.includes('\n'));
});

test('severity: bad words win over good ones, progress entries count, the rest is neutral', () => {
  const progress = (type) => [{ data: { message: {}, type }, key: 'ap-traffic-dump' }];
  const cases = [
    [{ name: 'ALARM_WLC_AP_DOWN', info: [] }, 'bad'],
    [{ name: 'ALARM_WLC_AP_CLIENT_DISASSOCIATED', info: [] }, 'bad'],
    [{ name: 'ALARM_ENVMON_SHUTDOWN_TIMER', info: [] }, 'bad'],
    [{ name: 'ALARM_WLC_TRAFFIC_DUMP_ERROR', info: progress('error') }, 'bad'],
    [{ name: 'ALARM_LINK_UP', info: [] }, 'good'],
    [{ name: 'ALARM_WLC_AP_CLIENT_ASSOCIATED', info: [] }, 'good'],
    [{ name: 'ALARM_WLC_TRAFFIC_DUMP_SUCCESS', info: progress('result') }, 'good'],
    [{ name: 'ALARM_WLC_TRAFFIC_DUMP_STARTED', info: progress('progress') }, 'neutral'],
    // Whole words only: "UPGRADE" is not "UP", "DOWNLOAD" is not "DOWN".
    [{ name: 'ALARM_WLC_AP_FIRMWARE_UPGRADE_STARTED', info: [] }, 'neutral'],
    [{ name: 'ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD_STARTED', info: [] }, 'neutral'],
    [{ name: 42, info: 'not a list' }, 'neutral'],
  ];
  for (const [ev, want] of cases) assert.equal(severityOf(ev), want, String(ev.name));
});

test('a name breaks after each "_" and nowhere else', () => {
  assert.deepEqual(nameBreaks('ALARM_WLC_AP_UP'), ['ALARM_', 'WLC_', 'AP_', 'UP']);
  assert.deepEqual(nameBreaks('PLAIN'), ['PLAIN']);
  assert.deepEqual(nameBreaks('A__B_'), ['A_', '_', 'B_']);
  assert.deepEqual(nameBreaks(7), ['7']);
});

test('values break between the words of a path, a name or a JSON text; numbers, addresses and times stay whole', () => {
  // [text, its pieces]
  for (const [text, pieces] of [
    ['{"path":"/system/hostname","value":"gw-1"}', ['{"path":', '"/system/', 'hostname",', '"value":', '"gw-1"}']],
    ['access-points: id="ap-after-reconnect"', ['access-', 'points: id=', '"ap-', 'after-', 'reconnect"']],
    ['ALARM_WLC_AP_UP', ['ALARM_', 'WLC_', 'AP_', 'UP']],
    ['a=1, b=2; c=3', ['a=', '1,', ' b=', '2;', ' c=', '3']],
    ['/etc/vorn.conf', ['/etc/', 'vorn.', 'conf']],
    // Kept whole: addresses, MACs, times, decimals, epoch moments, ranges.
    ['10.0.0.1', ['10.0.0.1']],
    ['02:00:5e:00:00:01', ['02:00:5e:00:00:01']],
    ['10:35:39.042', ['10:35:39.042']],
    ['1.5e-3', ['1.5e-3']],
    ['1798886315', ['1798886315']],
    ['-12', ['-12']],
    ['x'.repeat(40), ['x'.repeat(40)]],
    // A separator at the very end makes no empty piece.
    ['a,', ['a,']],
  ]) {
    assert.deepEqual(valueBreaks(text), pieces, text);
    assert.equal(valueBreaks(text).join(''), text);
  }
  assert.deepEqual(valueBreaks(42), ['42']);
});

test('a reload moment is told apart from seconds left', () => {
  for (const [t, moment] of [[1798886315, 1798886315], [1798886315.7, 1798886315], [8.64e12, 8.64e12], [8.64e12 + 1, null], [-1e13, null], [30, null], [-12, null], ['1798886315', null], [null, null]]) {
    assert.equal(reloadMomentOf(notice(t)), moment, String(t));
  }
  assert.equal(reloadMomentOf(changed(true)), null);
});

test('poll results are the change and edit-mode events only', () => {
  assert.equal(isPollResult(changed(true)), true);
  assert.equal(isPollResult(editMode({ is_edit_mode_available: true, locked_by: null })), true);
  assert.equal(isPollResult(commit), false);
  assert.equal(isPollResult(notice(30)), false);
  assert.equal(isPollResult({ type: 1001, name: 'ALARM_WLC_AP_DOWN', info: [] }), false);
});
