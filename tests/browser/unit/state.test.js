import { test } from 'node:test';
import assert from 'node:assert/strict';
import { applyAnswer, applyEvent, initialState, lockEntered, lockLeft, reloadView, tileViews } from '../../../web/js/state.js';

const T0 = 1_700_000_000_000;
const changed = (v) => ({
  info: [{ data: { is_changed: v }, key: 'configuration' }],
  name: 'is_changed',
  type: 'ALARM_WEB_IS_CONFIGURATION_CHANGED',
});
const editMode = (available, lockedBy) => ({
  info: [{ data: { is_edit_mode_available: available, locked_by: lockedBy }, key: 'edit-mode' }],
  name: 'is_edit_mode_available',
  type: 'ALARM_WEB_IS_EDIT_MODE_AVAILABLE',
});
const notice = (t) => ({
  info: [{ data: { time_before_reload: t }, key: 'system-reload' }],
  name: 'ALARM_ENVMON_SHUTDOWN_TIMER',
  type: 90,
});
const cfg = (type, name, state) => ({ info: [{ data: { state }, key: 'configuration' }], name, type });

test('tiles start unknown and fill from the events', () => {
  let s = initialState();
  const empty = tileViews(s);
  assert.equal(empty.changed.tone, 'unknown');
  assert.equal(empty.edit.tone, 'unknown');
  assert.equal(empty.cfgmgr.tone, 'unknown');

  s = applyEvent(s, changed(true), T0);
  s = applyEvent(s, editMode(false, 'operator'), T0);
  s = applyEvent(s, cfg(4852, 'CFGMGR_CONFIG_APPLIED', 'commit'), T0);
  const v = tileViews(s);
  assert.deepEqual([v.changed.value, v.edit.value, v.edit.detail, v.cfgmgr.value, v.cfgmgr.detail], [
    'Changed',
    'Locked',
    'by operator',
    'commit',
    'CFGMGR_CONFIG_APPLIED',
  ]);

  // The latest event wins, whatever it says.
  s = applyEvent(s, changed(false), T0 + 2000);
  s = applyEvent(s, editMode(true, null), T0 + 5000);
  s = applyEvent(s, cfg(4859, 'CFGMGR_CONFIG_ROLLBACK', 'rollback'), T0 + 6000);
  const w = tileViews(s);
  assert.deepEqual([w.changed.value, w.edit.value, w.cfgmgr.value], ['Unchanged', 'Available', 'rollback']);
  assert.equal(s.changed.at, T0 + 2000);
});

test('answers asked after login fill only the tiles that nothing has filled yet', () => {
  const fresh = initialState('admin');
  const ask = (s, method, data) => applyAnswer(s, method, data, T0);
  // [what, state before, method, answer, tile, its value and detail]
  for (const [what, before, method, data, tile, view] of [
    ['unknown changed tile', fresh, 'configuration.is_changed', { is_changed: true }, 'changed', ['Changed', 'not yet saved']],
    ['unknown edit tile', fresh, 'configuration.edit_mode.is_available',
      { is_edit_mode_available: false, locked_by: 'operator' }, 'edit', ['Locked', 'by operator']],
    ['a poll result came first', applyEvent(fresh, changed(false), T0), 'configuration.is_changed', { is_changed: true },
      'changed', ['Unchanged', 'matches the saved configuration']],
    ['this session entered edit mode first', lockEntered(fresh, T0), 'configuration.edit_mode.is_available',
      { is_edit_mode_available: true, locked_by: null }, 'edit', ['Locked', 'by you (this session)']],
    ['a malformed answer', fresh, 'configuration.is_changed', { is_changed: 'yes' }, 'changed', ['Unknown', 'waiting for the device']],
  ]) {
    const v = tileViews(ask(before, method, data))[tile];
    assert.deepEqual([v.value, v.detail], view, what);
  }
  assert.equal(ask(fresh, 'configuration.get', { value: 1 }), fresh, 'another method changes nothing');
});

test('events that feed no tile leave the state object as it was', () => {
  const s = applyEvent(initialState(), changed(true), T0);
  for (const ev of [
    { info: [], name: 'ALARM_WLC_AP_UP', type: 4001 },
    { info: [{ data: { is_changed: 'x' }, key: 'configuration' }], name: 'is_changed', type: 'ALARM_WEB_IS_CONFIGURATION_CHANGED' },
    { info: [{ key: 'system-reload' }], name: 'ALARM_ENVMON_SHUTDOWN_TIMER', type: 90 },
  ]) {
    assert.equal(applyEvent(s, ev, T0 + 1), s, ev.name);
  }
});

test('a locked_by that is not text is still shown', () => {
  const s = applyEvent(initialState(), editMode(false, { sid: 3 }), T0);
  assert.equal(tileViews(s).edit.detail, 'by {"sid":3}');
  const n = applyEvent(initialState(), editMode(false, null), T0);
  assert.equal(tileViews(n).edit.detail, 'by another session');
});

test('the reload banner counts down between notices and turns overdue', () => {
  let s = applyEvent(initialState(), notice(30), T0);
  const cases = [
    [0, true, 30, false, 'System reload in 30 s'],
    [4_000, true, 26, false, 'System reload in 26 s'],
    [30_000, true, 0, false, 'System reload in 0 s'],
    [35_000, true, -5, true, 'System reload overdue by 5 s'],
    [90_000, true, -60, true, 'System reload overdue by 60 s'],
    [91_000, false],
  ];
  for (const [dt, visible, left, overdue, text] of cases) {
    const v = reloadView(s, T0 + dt);
    assert.equal(v.visible, visible, `at +${dt} ms`);
    if (visible) assert.deepEqual([v.secondsLeft, v.overdue, v.text], [left, overdue, text], `at +${dt} ms`);
  }
  // A later notice resets the countdown to what the device says.
  s = applyEvent(s, notice(55), T0 + 40_000);
  assert.equal(reloadView(s, T0 + 40_000).secondsLeft, 55);
});

test('the reload banner follows an announcement that carries the moment', () => {
  const moment = Math.floor(T0 / 1000) + 30;
  const s = applyEvent(initialState(), notice(moment), T0);
  assert.equal(reloadView(s, T0).secondsLeft, 30);
  // A moment far ahead is shown while fresh, then waits for the notices.
  const far = applyEvent(initialState(), notice(Math.floor(T0 / 1000) + 600), T0);
  assert.equal(reloadView(far, T0).visible, true);
  assert.equal(reloadView(far, T0 + 120_000).visible, false);
  assert.equal(reloadView(far, T0 + 560_000).visible, true);
  assert.equal(reloadView(initialState(), T0).visible, false);
});

test('the edit tile says "you" only while this session holds the lock', () => {
  const detail = (s) => tileViews(s).edit.detail;
  const takenOver = { info: [], name: 'EDIT_LOCK_TAKEN_OVER', sid: 5, type: 'MGR_API_NOTICE' };
  let s = lockEntered(initialState('admin'), T0);
  assert.equal(detail(s), 'by you (this session)');
  assert.equal(tileViews(s).edit.tone, 'info');
  // The poller confirms the lock under this user's name: still this session.
  s = applyEvent(s, editMode(false, 'admin'), T0 + 1);
  assert.equal(detail(s), 'by you (this session)');
  // Taken over by another session of the same user.
  const other = applyEvent(s, takenOver, T0 + 2);
  assert.equal(detail(other), 'by admin (another session)');
  // Taken by another user, or free: not this session's any more.
  assert.equal(detail(applyEvent(s, editMode(false, 'bob'), T0 + 2)), 'by bob');
  const freed = applyEvent(s, editMode(true, null), T0 + 2);
  assert.equal(freed.mine, false);
  assert.equal(detail(applyEvent(freed, editMode(false, 'admin'), T0 + 3)), 'by admin (another session)');
  // Leaving frees it at once.
  assert.equal(tileViews(lockLeft(s, T0 + 4)).edit.value, 'Available');
  // A lock held under this name, never entered by this session.
  assert.equal(detail(applyEvent(initialState('admin'), editMode(false, 'admin'), T0)), 'by admin (another session)');
});
