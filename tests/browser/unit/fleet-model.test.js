import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FleetState, parseTopic, severityOf, shownState } from '../../../web/js/fleet-model.js';

test('topics of the fleet and others', () => {
  const cases = [
    ['devices/ap-1/status', { device: 'ap-1', what: 'status', type: null }],
    ['devices/ap-1/console', { device: 'ap-1', what: 'console', type: null }],
    ['devices/ap-1/events/4852', { device: 'ap-1', what: 'event', type: '4852' }],
    ['devices/ap-1/events/', null],
    ['devices//status', null],
    ['devices/ap-1/events/4852/extra', null],
    ['other/ap-1/status', null],
    ['devicesX/ap-1/status', null],
  ];
  for (const [topic, want] of cases) assert.deepEqual(parseTopic(topic, 'devices'), want, topic);
  assert.deepEqual(parseTopic('site/a/ap-2/status', 'site/a'), { device: 'ap-2', what: 'status', type: null });
});

test('severity from the alarm name; no severity for other events', () => {
  const cases = [
    [{ type: 9, name: 'ALARM_WLC_AP_DOWN', info: [] }, 'critical'],
    [{ type: 9, name: 'ALARM_WLC_AP_CLIENT_DISASSOCIATED', info: [] }, 'warning'],
    [{ type: 9, name: 'ALARM_WLC_AP_UP', info: [] }, 'info'],
    [{ type: 9, name: 'ALARM_DOWNLOAD_DONE', info: [] }, 'info'],
    [{ type: 4852, name: 'CFGMGR_CONFIG_APPLIED', info: [] }, null],
    [{ type: 'ALARM_WEB_IS_CONFIGURATION_CHANGED', name: 'is_changed', info: [] }, null],
    [null, null],
  ];
  for (const [ev, want] of cases) assert.equal(severityOf(ev), want, JSON.stringify(ev));
});

test('status, console link, last event and alarm counts per device; one merged log', () => {
  const s = new FleetState({ rows: 3 });
  assert.equal(s.apply('devices/ap-2/status', 'online'), 'status');
  assert.equal(s.apply('devices/ap-10/status', 'offline'), 'status');
  assert.equal(s.apply('devices/ap-2/status', 'maybe'), null, 'an unknown status is ignored');
  assert.equal(s.apply('devices/ap-2/console', 'http://127.0.0.1:8081/'), 'console');
  assert.equal(s.apply('devices/ap-10/console', 'javascript:alert(1)'), 'console');
  const down = '{"info":[{"id":"ap-7","key":"access-points"}],"name":"ALARM_WLC_AP_DOWN","type":9}';
  s.apply('devices/ap-2/events/9', down, 1000);
  s.apply('devices/ap-2/events/9', new TextEncoder().encode(down), 2000);
  s.apply('devices/ap-10/events/4852', '{"info":[],"name":"CFGMGR_CONFIG_APPLIED","type":4852}', 3000);
  s.apply('devices/ap-10/events/untyped', 'not json', 4000);

  const [ap2, ap10] = s.deviceList();
  assert.equal(ap2.id, 'ap-2', 'numeric order of ids');
  assert.equal(ap2.status, 'online');
  assert.equal(ap2.console, 'http://127.0.0.1:8081/');
  assert.deepEqual(ap2.alarms, { critical: 2, warning: 0, info: 0 });
  assert.equal(ap2.lastEvent.name, 'ALARM_WLC_AP_DOWN');
  assert.equal(ap10.status, 'offline');
  assert.equal(ap10.console, null, 'only http(s) links');
  assert.equal(ap10.lastEvent.summary, 'not json');

  assert.deepEqual(s.rows.map((r) => r.receivedAt), [4000, 3000, 2000], 'newest first, capped');
  assert.deepEqual(s.visibleRows('ap-10').map((r) => r.receivedAt), [4000, 3000]);
  assert.deepEqual(s.visibleRows('ap_down').map((r) => r.device), ['ap-2']);
  assert.equal(s.visibleRows('').length, 3);
});

test('the envelope: gaps and duplicates per device and session, device time, MQTT 5 properties', () => {
  const s = new FleetState();
  const env = (session, seq, ev) => JSON.stringify({ session, seq, time: 5000 + seq, event: ev });
  const alarm = { info: [], name: 'ALARM_WLC_AP_DOWN', type: 9 };
  const cases = [
    // [session, seq, gaps, duplicates after it]
    [1, 1, 0, 0],
    [1, 2, 0, 0],
    [1, 2, 0, 1], // a resend after a reconnect
    [1, 5, 2, 1], // 3 and 4 will not come
    [1, 4, 2, 2], // older than the highest: a late resend
    [2, 1, 2, 2], // the relay restarted: numbers start again
    [2, 2, 2, 2],
    [1, 6, 2, 2], // a late event of the earlier session: no restart
    [2, 4, 3, 2], // 3 will not come
    [2, 4, 3, 3],
  ];
  for (const [session, seq, gaps, dups] of cases) {
    s.apply('devices/ap-1/events/9', env(session, seq, alarm), 100);
    const d = s.devices.get('ap-1');
    assert.deepEqual([d.gaps, d.duplicates], [gaps, dups], `session ${session} seq ${seq}`);
  }
  const d = s.devices.get('ap-1');
  assert.equal(d.history.length, 7, 'duplicates are not shown twice');
  assert.equal(d.lastEvent.deviceTime, 5004);
  assert.equal(d.lastEvent.name, 'ALARM_WLC_AP_DOWN');
  assert.equal(d.alarms.critical, 7);
  // Non-JSON text in the envelope, and MQTT 5 user properties with the text as it is.
  s.apply('devices/ap-2/events/untyped', JSON.stringify({ session: 1, seq: 1, time: 7, text: 'plain' }));
  s.apply('devices/ap-2/events/9', JSON.stringify(alarm), 100, { props: { session: '1', seq: '3', time: '9' } });
  const ap2 = s.devices.get('ap-2');
  assert.equal(ap2.history.newest()[1].summary, 'plain');
  assert.equal(ap2.gaps, 1);
  assert.equal(ap2.lastEvent.deviceTime, 9);
  assert.equal(ap2.lastEvent.relaySeq, 3);
  // Counts that clear.
  s.clearCounts('ap-1');
  assert.deepEqual([d.gaps, d.duplicates, d.alarms.critical], [0, 0, 0]);
  assert.equal(ap2.gaps, 1, 'only the device asked for');
});

test('an event nested deeper than JSON.stringify writes is kept as its text, numbers and all', () => {
  const s = new FleetState();
  const deep = `{"info":[{"data":${'['.repeat(200000)}${']'.repeat(200000)},"key":"k"}],"name":"DEEP","type":9}`;
  // [how it came: the relay's JSON envelope, or MQTT 5 properties]
  for (const [device, payload, props] of [
    ['ap-1', `{"session":1,"seq":1,"time":7,"event":${deep}}`, null],
    ['ap-2', deep, { session: '1', seq: '1', time: '7' }],
  ]) {
    assert.equal(s.apply(`devices/${device}/events/9`, payload, 100, { props }), 'event', device);
    const row = s.devices.get(device).lastEvent;
    assert.equal(row.relaySeq, 1, device);
    assert.equal(row.summary, deep.slice(0, 160), device);
  }
  assert.equal(s.visibleRows('DEEP').length, 0, 'its name is not read from it');
});

test('status objects, stale heartbeats, and the status filter and sort', () => {
  const s = new FleetState();
  const st = (state, heartbeat, extra = {}) => JSON.stringify({ state, since: 1000, session: 2, heartbeat, heartbeat_s: 30, ...extra });
  const now = 1_000_000;
  s.apply('devices/ok/status', st('online', now - 1000), now - 1000, { retained: true });
  s.apply('devices/old/status', st('online', now - 200_000), now, { retained: true }); // the broker kept a dead relay's word
  s.apply('devices/live/status', st('online', 1), now - 2000); // live message: the page's clock counts
  s.apply('devices/deg/status', st('degraded', now, { reason: 'webconfigd: gone' }), now);
  s.apply('devices/gone/status', JSON.stringify({ state: 'lost', since: null, session: 2, heartbeat: null, heartbeat_s: 30 }), now);
  s.apply('devices/bye/status', 'offline', now);
  assert.equal(s.apply('devices/x/status', '{"state":"maybe"}'), null, 'an unknown state is ignored');
  const shown = Object.fromEntries(s.deviceList({ now }).map((d) => [d.id, shownState(d, now)]));
  assert.deepEqual(shown, { bye: 'offline', deg: 'degraded', gone: 'lost', live: 'online', ok: 'online', old: 'stale' });
  assert.equal(s.devices.get('deg').reason, 'webconfigd: gone');
  assert.deepEqual(s.deviceList({ sort: 'status', now }).map((d) => d.id), ['gone', 'old', 'bye', 'deg', 'live', 'ok']);
  assert.deepEqual(s.deviceList({ states: ['stale'], now }).map((d) => d.id), ['old']);
  // Time passing alone makes a live device stale.
  assert.equal(shownState(s.devices.get('live'), now + 70_000), 'stale');
});

test('poll results stay out of the tile\'s last event and the log unless asked for', () => {
  const s = new FleetState();
  s.apply('devices/ap-1/events/9', '{"info":[],"name":"ALARM_WLC_AP_UP","type":9}', 1);
  s.apply('devices/ap-1/events/ALARM_WEB_IS_CONFIGURATION_CHANGED',
    '{"info":[{"data":{"is_changed":false},"key":"configuration"}],"name":"is_changed","type":"ALARM_WEB_IS_CONFIGURATION_CHANGED"}', 2);
  const d = s.devices.get('ap-1');
  assert.equal(d.lastEvent.name, 'ALARM_WLC_AP_UP');
  assert.equal(s.visibleRows('').length, 1);
  assert.equal(s.visibleRows('', { polls: true }).length, 2);
  assert.equal(s.visibleRows('', { device: 'ap-1', polls: true }).length, 2, 'the device\'s history');
  assert.equal(s.visibleRows('', { device: 'nope' }).length, 1, 'an unknown device: the whole log');
});
