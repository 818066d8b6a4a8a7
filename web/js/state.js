// The state tiles: what the latest events say about the device. Pure: every
// function takes the old state and returns a new one (or the same object when
// an event changes nothing), so the page and the tests share one logic.

import { CHANGED_TYPE, EDIT_MODE_TYPE, cfgmgrOf, changedOf, editModeOf, reloadSecondsOf } from './events.js';

// Notices arrive every 10 s within a minute on either side of the reload;
// past that window the device sends nothing more, so the banner goes away.
export const RELOAD_WINDOW_S = 60;

// `user`: the console's own user name; `mine`: this session holds the edit
// lock (it entered edit mode and has not left or lost it since). A lock
// held by the same user name from another session is not "mine".
export function initialState(user = null) {
  return { changed: null, editMode: null, reload: null, cfgmgr: null, user, mine: false };
}

// This session entered edit mode (the enter request succeeded).
export function lockEntered(state, nowMs) {
  return { ...state, mine: true, editMode: { available: false, lockedBy: state.user, at: nowMs } };
}

// This session left edit mode (the leave request succeeded).
export function lockLeft(state, nowMs) {
  return { ...state, mine: false, editMode: { available: true, lockedBy: null, at: nowMs } };
}

// The management service's notice to a session whose lock was taken over.
export const LOCK_TAKEN_OVER = 'EDIT_LOCK_TAKEN_OVER';

// Folds one event, received at `nowMs` (milliseconds since the epoch), into
// the state.
export function applyEvent(state, ev, nowMs) {
  const changed = changedOf(ev);
  if (changed) return { ...state, changed: { value: changed.isChanged, at: nowMs } };

  const edit = editModeOf(ev);
  if (edit) {
    // A free lock, or one held by another user, is not this session's.
    const mine = state.mine && !edit.available && edit.lockedBy === state.user;
    return { ...state, mine, editMode: { available: edit.available, lockedBy: edit.lockedBy, at: nowMs } };
  }
  if (ev.name === LOCK_TAKEN_OVER) return { ...state, mine: false };

  const cfg = cfgmgrOf(ev);
  if (cfg) return { ...state, cfgmgr: { ...cfg, at: nowMs } };

  const left = reloadSecondsOf(ev, nowMs);
  if (left !== null) {
    return { ...state, reload: { deadlineMs: nowMs + left * 1000, secondsLeft: left, at: nowMs } };
  }
  return state;
}

// The questions the device's pollers ask (every few seconds); the console asks
// them once itself after login, so that the tiles need not wait for a round.
export const TILE_QUESTIONS = {
  'configuration.is_changed': { type: CHANGED_TYPE, key: 'configuration' },
  'configuration.edit_mode.is_available': { type: EDIT_MODE_TYPE, key: 'edit-mode' },
};

// Folds the answer `data` to one of TILE_QUESTIONS into the state, as the
// poller's event with the same data would, but only into a tile that nothing
// has filled yet: an event or an action seen meanwhile is as new as the answer.
export function applyAnswer(state, method, data, nowMs) {
  const q = TILE_QUESTIONS[method];
  if (!q) return state;
  if ((q.type === CHANGED_TYPE ? state.changed : state.editMode) !== null) return state;
  return applyEvent(state, { info: [{ data, key: q.key }], name: method, type: q.type }, nowMs);
}

// What the reload banner shows at `nowMs`: counts down locally between
// notices, says "overdue" once the moment has passed, and hides once the
// moment is more than a minute behind (or ahead, for an old announcement
// that no notice has followed).
export function reloadView(state, nowMs) {
  const r = state.reload;
  if (!r) return { visible: false };
  const secondsLeft = Math.round((r.deadlineMs - nowMs) / 1000);
  if (secondsLeft < -RELOAD_WINDOW_S) return { visible: false };
  const sinceNotice = Math.max(0, Math.round((nowMs - r.at) / 1000));
  if (secondsLeft > RELOAD_WINDOW_S && sinceNotice > RELOAD_WINDOW_S) return { visible: false };
  const overdue = secondsLeft < 0;
  const text = overdue
    ? `System reload overdue by ${-secondsLeft} s`
    : `System reload in ${secondsLeft} s`;
  return { visible: true, secondsLeft, overdue, text, sinceNotice };
}

function lockedByText(lockedBy) {
  if (lockedBy === null || lockedBy === undefined || lockedBy === '') return '';
  return typeof lockedBy === 'string' ? lockedBy : JSON.stringify(lockedBy);
}

// The text of each tile: {value, detail, tone}; tone is one of
// 'unknown' | 'ok' | 'warn' | 'info'.
export function tileViews(state) {
  const changed = state.changed
    ? state.changed.value
      ? { value: 'Changed', detail: 'not yet saved', tone: 'warn' }
      : { value: 'Unchanged', detail: 'matches the saved configuration', tone: 'ok' }
    : { value: 'Unknown', detail: 'waiting for the device', tone: 'unknown' };

  let edit = { value: 'Unknown', detail: 'waiting for the device', tone: 'unknown' };
  if (state.editMode) {
    const who = lockedByText(state.editMode.lockedBy);
    if (state.editMode.available) {
      edit = { value: 'Available', detail: who ? `last held by ${who}` : 'nobody holds it', tone: 'ok' };
    } else if (state.mine) {
      edit = { value: 'Locked', detail: 'by you (this session)', tone: 'info' };
    } else if (who && who === state.user) {
      edit = { value: 'Locked', detail: `by ${who} (another session)`, tone: 'warn' };
    } else {
      edit = { value: 'Locked', detail: who ? `by ${who}` : 'by another session', tone: 'warn' };
    }
  }

  const cfgmgr = state.cfgmgr
    ? { value: state.cfgmgr.state, detail: state.cfgmgr.name, tone: 'info' }
    : { value: 'None yet', detail: 'no commit, restore, rollback or confirm seen', tone: 'unknown' };

  return { changed, edit, cfgmgr };
}
