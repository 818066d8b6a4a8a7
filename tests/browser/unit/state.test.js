import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ENTER_GRACE_MS,
  applyAnswer,
  applyEvent,
  initialState,
  lockEntered,
  lockLeft,
  lockNoticeDismissed,
  lockNoticeView,
  lockRefused,
  reloadView,
  sessionRenewed,
  tileViews,
} from '../../../web/js/state.js';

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
  const later = T0 + ENTER_GRACE_MS; // past the moment when an old poll result may still arrive
  let s = lockEntered(initialState('admin'), T0);
  assert.equal(detail(s), 'by you (this session)');
  assert.equal(tileViews(s).edit.tone, 'info');
  // The poller confirms the lock under this user's name: still this session.
  s = applyEvent(s, editMode(false, 'admin'), later);
  assert.equal(detail(s), 'by you (this session)');
  // Taken over: the notice does not say by whom; the next poll result does.
  const other = applyEvent(s, takenOver, later + 1);
  assert.equal(detail(other), 'by another session');
  assert.equal(detail(applyEvent(other, editMode(false, 'admin'), later + 2)), 'by admin (another session)');
  // Taken by another user, or free: not this session's any more.
  assert.equal(detail(applyEvent(s, editMode(false, 'bob'), later + 1)), 'by bob');
  const freed = applyEvent(s, editMode(true, null), later + 1);
  assert.equal(freed.mine, false);
  assert.equal(detail(applyEvent(freed, editMode(false, 'admin'), later + 2)), 'by admin (another session)');
  // Leaving frees it at once.
  assert.equal(tileViews(lockLeft(s, later + 3)).edit.value, 'Available');
  // A lock held under this name, never entered by this session.
  assert.equal(detail(applyEvent(initialState('admin'), editMode(false, 'admin'), T0)), 'by admin (another session)');
});

test('a lost lock is said plainly, once it is really lost', () => {
  const entered = lockEntered(initialState('admin'), T0);
  const later = T0 + ENTER_GRACE_MS;
  const takenOver = { info: [], name: 'EDIT_LOCK_TAKEN_OVER', sid: 5, type: 'MGR_API_NOTICE' };
  const notice = (s) => lockNoticeView(s, { timeZone: 'UTC' });
  // [what, state, notice text or null]
  for (const [what, s, text] of [
    ['held', applyEvent(entered, editMode(false, 'admin'), later), null],
    // A result taken just before the enter, arriving just after it.
    ['an old poll result right after entering', applyEvent(entered, editMode(false, 'bob'), T0 + 200), null],
    ['freed (a poll can race the leave)', applyEvent(entered, editMode(true, null), later), null],
    ['the take-over notice', applyEvent(entered, takenOver, later),
      'You no longer hold the edit lock: another session took it over at 22:13:21. Changes are refused until you enter edit mode again.'],
    ['a poll result naming another user', applyEvent(entered, editMode(false, 'bob'), later),
      'You no longer hold the edit lock: another session took it over at 22:13:21. It is now held by bob. Changes are refused until you enter edit mode again.'],
    ['the notice, then the poll naming this user', applyEvent(applyEvent(entered, takenOver, later), editMode(false, 'admin'), later + 1000),
      'You no longer hold the edit lock: another session took it over at 22:13:21. It is now held by admin in another session. Changes are refused until you enter edit mode again.'],
    // The old session may still hold it (until the service lets it go).
    ['a reconnection', sessionRenewed(entered, later),
      'You no longer hold the edit lock: the connection was lost and the new session (since 22:13:21) does not hold it. It is now held by admin in another session. Changes are refused until you enter edit mode again.'],
    ['a reconnection without the lock', sessionRenewed(initialState('admin'), later), null],
    ['a take-over notice while not holding the lock', applyEvent(initialState('admin'), takenOver, later), null],
    ['entered again', lockEntered(applyEvent(entered, takenOver, later), later + 5000), null],
    ['dismissed', lockNoticeDismissed(applyEvent(entered, takenOver, later)), null],
  ]) {
    const v = notice(s);
    assert.equal(v && v.text, text, what);
  }
});

test('a refused enter shows the lock as held elsewhere at once; the answer then names the holder', () => {
  const fresh = initialState('admin');
  // [what, state before, detail right after the refusal]
  for (const [what, before, detail] of [
    ['nothing known yet', fresh, 'by another session'],
    ['the tile said available', applyEvent(fresh, editMode(true, null), T0 - 5000), 'by another session'],
    ['the tile knew the holder', applyEvent(fresh, editMode(false, 'bob'), T0 - 5000), 'by bob'],
  ]) {
    const s = lockRefused(before, T0);
    const v = tileViews(s).edit;
    assert.deepEqual([v.value, v.detail, v.tone], ['Locked', detail, 'warn'], what);
    // The page then asks who holds it; that answer replaces what the tile showed.
    const asked = applyAnswer(s, 'configuration.edit_mode.is_available', { is_edit_mode_available: false, locked_by: 'carol' }, T0 + 5, { replace: true });
    assert.equal(tileViews(asked).edit.detail, 'by carol', what);
  }
});

test('tiles are stale while disconnected, and the polled ones until their next result', () => {
  let s = applyEvent(initialState('admin'), changed(false), T0);
  s = applyEvent(s, editMode(true, null), T0);
  s = applyEvent(s, cfg(4852, 'CFGMGR_CONFIG_APPLIED', 'commit'), T0);
  const stale = (opts) => {
    const v = tileViews(s, opts);
    return [v.changed.stale, v.edit.stale, v.cfgmgr.stale];
  };
  assert.deepEqual(stale(), [false, false, false]);
  assert.deepEqual(stale({ connected: false }), [true, true, true]);
  assert.deepEqual(stale({ connected: true, freshSinceMs: T0 + 1000 }), [true, true, false]);
  s = applyEvent(s, changed(true), T0 + 2000);
  assert.deepEqual(stale({ connected: true, freshSinceMs: T0 + 1000 }), [false, true, false]);
  // A tile never filled is unknown, not stale.
  assert.equal(tileViews(initialState(), { freshSinceMs: T0 }).changed.stale, false);
});
