import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FleetState, parseTopic, severityOf } from '../../../web/js/fleet-model.js';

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
