import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ApView, apList, apSummary } from '../../../web/js/apview.js';

const T = 1_800_000_000_000;
// An access-point alarm as the plug-in builds it: an "access-points" entry
// when the AP is named, a "clients" entry when the text named a client.
const alarm = (name, ap, client) => {
  const info = [];
  if (ap !== undefined) info.push({ id: ap, key: 'access-points' });
  if (client !== undefined) info.push({ id: client, key: 'clients' });
  return { info, name: `ALARM_WLC_AP_${name}`, type: 1000 };
};
const look = (view) => apList(view).map((ap) => `${ap.id}:${ap.state}[${ap.clients.map((c) => c.text).join(' ')}]`);

test('each AP takes the state its alarms tell, and keeps the clients associated with it', () => {
  // [what, events, the APs afterwards]
  for (const [what, events, aps] of [
    ['up and down', [alarm('UP', 'ap-1'), alarm('DOWN', 'ap-2')], ['ap-1:up[]', 'ap-2:down[]']],
    ['joined, rejected', [alarm('JOINED', 'ap-1'), alarm('JOIN_REJECTED', 'ap-2')], ['ap-1:up[]', 'ap-2:rejected[]']],
    ['firmware', [alarm('FIRMWARE_UPGRADE_STARTED', 'a'), alarm('FIRMWARE_UPGRADE_STARTED', 'b'), alarm('FIRMWARE_UPGRADE_FAILED', 'b')],
      ['a:upgrading[]', 'b:upgrade failed[]']],
    ['an alarm that says nothing of the state', [alarm('UP', 'ap-1'), alarm('RADAR_DETECTED', 'ap-1'), alarm('CHANNEL_CHANGED', 'ap-3')],
      ['ap-1:up[]', 'ap-3:unknown[]']],
    ['clients come and go', [alarm('CLIENT_ASSOCIATED', 'ap-1', 'm1'), alarm('CLIENT_ASSOCIATED', 'ap-1', 'm2'),
      alarm('CLIENT_DISASSOCIATED', 'ap-1', 'm1')], ['ap-1:up[m2]']],
    ['a roaming client moves', [alarm('CLIENT_ASSOCIATED', 'ap-1', 'm1'), alarm('CLIENT_ROAMED', 'ap-2', 'm1')], ['ap-1:up[]', 'ap-2:up[m1]']],
    ['associating elsewhere is a move too', [alarm('CLIENT_ASSOCIATED', 'ap-1', 'm1'), alarm('CLIENT_ASSOCIATED', 'ap-2', 'm1')],
      ['ap-1:up[]', 'ap-2:up[m1]']],
    ['a failed authentication associates nothing', [alarm('CLIENT_AUTH_FAILED', 'ap-1', 'm1')], ['ap-1:unknown[]']],
    ['a down AP loses its clients', [alarm('CLIENT_ASSOCIATED', 'ap-1', 'm1'), alarm('DOWN', 'ap-1')], ['ap-1:down[]']],
    ['a down AP that serves a client again is up', [alarm('DOWN', 'ap-1'), alarm('CLIENT_ASSOCIATED', 'ap-1', 'm1')], ['ap-1:up[m1]']],
    // Client ids are any JSON value, compared as JSON: 5 is not "5".
    ['client ids of any type', [alarm('CLIENT_ASSOCIATED', 'ap-1', 5), alarm('CLIENT_ASSOCIATED', 'ap-1', '5'),
      alarm('CLIENT_ASSOCIATED', 'ap-1', { mac: 'x' }), alarm('CLIENT_DISASSOCIATED', 'ap-1', 5)], ['ap-1:up[{"mac":"x"} 5]']],
    ['a client without its AP is filed as not named', [alarm('CLIENT_ASSOCIATED', undefined, 'm9'), alarm('UP', 'ap-1')],
      ['ap-1:up[]', 'null:unknown[m9]']],
    ['leaving without an AP leaves wherever it was', [alarm('CLIENT_ASSOCIATED', 'ap-1', 'm1'), alarm('CLIENT_DISASSOCIATED', undefined, 'm1')],
      ['ap-1:up[]']],
    ['ordered by id, numbers as numbers', [alarm('UP', 'ap-10'), alarm('UP', 'ap-9'), alarm('UP', 'AP-1')],
      ['AP-1:up[]', 'ap-9:up[]', 'ap-10:up[]']],
  ]) {
    const v = new ApView();
    events.forEach((ev, i) => v.apply(ev, T + i));
    assert.deepEqual(look(v), aps, what);
  }
});

test('events that are not about an AP leave the view alone', () => {
  const v = new ApView();
  for (const ev of [
    { info: [], name: 'ALARM_LINK_DOWN', type: 7 },
    { info: [{ id: 'ap-1', key: 'access-points' }], name: 'ALARM_LINK_DOWN', type: 7 }, // not an AP alarm
    alarm('UP'), // names no AP
    alarm('UP', ''),
    alarm('UP', 42), // an AP id is a string
    { info: 'x', name: 'ALARM_WLC_AP_UP', type: 1000 },
    { info: [null, 3, { key: 'access-points' }], name: 'ALARM_WLC_AP_UP', type: 1000 },
    { info: [], name: 5, type: 1000 },
  ]) {
    assert.equal(v.apply(ev, T), false, JSON.stringify(ev));
  }
  assert.equal(v.aps.size, 0);
});

test('an alarm name that spells a member of every object changes no state', () => {
  const v = new ApView();
  for (const what of ['constructor', 'toString', '__proto__', 'hasOwnProperty']) {
    v.apply(alarm('UP', 'ap-1'), T);
    v.apply(alarm(what, 'ap-1', 'c-1'), T);
    assert.deepEqual(look(v), ['ap-1:up[]'], what);
  }
});

test('a flood of made-up ids is bounded: the least recently heard of AP and the oldest client go', () => {
  const v = new ApView({ maxAps: 3, maxClients: 2 });
  for (const id of ['a', 'b', 'c']) v.apply(alarm('UP', id), T);
  v.apply(alarm('RADAR_DETECTED', 'a'), T + 1); // heard of again: now the newest
  v.apply(alarm('UP', 'd'), T + 2);
  assert.deepEqual(look(v), ['a:up[]', 'c:up[]', 'd:up[]']);
  assert.equal(v.forgotten, 1);
  for (const m of ['m1', 'm2', 'm3']) v.apply(alarm('CLIENT_ASSOCIATED', 'a', m), T + 3);
  assert.deepEqual(look(v)[0], 'a:up[m2 m3]');
});

test('the summary line counts APs by state and all clients', () => {
  const v = new ApView();
  assert.equal(apSummary(apList(v)), 'No access point heard of yet');
  v.apply(alarm('CLIENT_ASSOCIATED', 'ap-1', 'm1'), T);
  assert.equal(apSummary(apList(v)), '1 access point: 1 up · 1 client');
  v.apply(alarm('UP', 'ap-2'), T);
  v.apply(alarm('DOWN', 'ap-3'), T);
  v.apply(alarm('CLIENT_ASSOCIATED', undefined, 'm2'), T);
  assert.equal(apSummary(apList(v)), '3 access points: 2 up, 1 down · 2 clients');
  const ap = apList(v).find((a) => a.id === 'ap-3');
  assert.deepEqual([ap.tone, ap.last], ['bad', { name: 'ALARM_WLC_AP_DOWN', at: T }]);
});
