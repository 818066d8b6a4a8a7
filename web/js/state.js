// The state tiles: what the latest events say about the device. Pure: every
// function takes the old state and returns a new one (or the same object when
// an event changes nothing), so the page and the tests share one logic.

import { CHANGED_TYPE, EDIT_MODE_TYPE, cfgmgrOf, changedOf, editModeOf, reloadSecondsOf } from './events.js';
import { clockText } from './timefmt.js';

// Notices arrive every 10 s within a minute on either side of the reload;
// past that window the device sends nothing more, so the banner goes away.
export const RELOAD_WINDOW_S = 60;

// `user`: the console's own user name; `mine`: this session holds the edit
// lock (it entered edit mode and has not left or lost it since). A lock
// held by the same user name from another session is not "mine".
// `lockLost`: {at, reason: 'taken-over' | 'reconnected'} once this page held
// the lock and lost it, until it enters edit mode again or the operator
// dismisses the notice.
export function initialState(user = null) {
  return { changed: null, editMode: null, reload: null, cfgmgr: null, user, mine: false, lockLost: null, enteredAt: null };
}

// This session entered edit mode (the enter request succeeded).
export function lockEntered(state, nowMs) {
  return { ...state, mine: true, lockLost: null, enteredAt: nowMs, editMode: { available: false, lockedBy: state.user, at: nowMs } };
}

// The enter request was refused because another session holds the lock:
// the tile says so at once (who holds it is known once the page has asked).
export function lockRefused(state, nowMs) {
  const held = state.editMode && !state.editMode.available && !state.mine ? state.editMode.lockedBy : null;
  return { ...state, mine: false, editMode: { available: false, lockedBy: held, at: nowMs } };
}

// A new session after a reconnection holds no lock, even if the old one did.
export function sessionRenewed(state, nowMs) {
  if (!state.mine) return state;
  return { ...state, mine: false, lockLost: { at: nowMs, reason: 'reconnected' } };
}

export function lockNoticeDismissed(state) {
  return { ...state, lockLost: null };
}

// A poll result may have been taken just before this page entered edit mode
// and arrive just after; for this long after entering, one that contradicts
// the lock is not taken as its loss.
export const ENTER_GRACE_MS = 1500;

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
    const byOther = !edit.available && edit.lockedBy !== state.user;
    if (state.mine && (edit.available || byOther) && nowMs - state.enteredAt < ENTER_GRACE_MS) return state;
    // A free lock, or one held by another user, is not this session's; one
    // held by another user name is plainly lost.
    const mine = state.mine && !edit.available && edit.lockedBy === state.user;
    const lockLost = state.mine && byOther ? { at: nowMs, reason: 'taken-over' } : state.lockLost;
    return { ...state, mine, lockLost, editMode: { available: edit.available, lockedBy: edit.lockedBy, at: nowMs } };
  }
  // The management service tells the session that lost its lock; a notice
  // sent to every session (or one this page never held the lock in) says
  // nothing about this page's lock.
  if (ev.name === LOCK_TAKEN_OVER) {
    if (!state.mine) return state;
    const editMode = state.editMode ? { ...state.editMode, lockedBy: null, at: nowMs } : state.editMode;
    return { ...state, mine: false, editMode, lockLost: { at: nowMs, reason: 'taken-over' } };
  }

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
// With `replace`, the answer fills the tile whatever it showed (the page asked
// because what it showed is known to be out of date).
export function applyAnswer(state, method, data, nowMs, { replace = false } = {}) {
  const q = TILE_QUESTIONS[method];
  if (!q) return state;
  if (!replace && (q.type === CHANGED_TYPE ? state.changed : state.editMode) !== null) return state;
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

// The notice of a lost lock, or null: {text}.
export function lockNoticeView(state, { timeZone } = {}) {
  const lost = state.lockLost;
  if (!lost) return null;
  const when = clockText(lost.at, { timeZone });
  const e = state.editMode;
  const who = e && !e.available ? lockedByText(e.lockedBy) : '';
  const holder = who ? ` It is now held by ${who}${who === state.user ? ' in another session' : ''}.` : '';
  const cause =
    lost.reason === 'reconnected'
      ? `You no longer hold the edit lock: the connection was lost and the new session (since ${when}) does not hold it.`
      : `You no longer hold the edit lock: another session took it over at ${when}.`;
  return { text: `${cause}${holder} Changes are refused until you enter edit mode again.` };
}

// The text of each tile: {value, detail, tone, stale}; tone is one of
// 'unknown' | 'ok' | 'warn' | 'info'. While the page is not connected every
// tile is stale; once it is again (since `freshSinceMs`), a polled tile stays
// stale until its next result.
export function tileViews(state, { connected = true, freshSinceMs = 0 } = {}) {
  const views = tileTexts(state);
  const polledStale = (t) => !connected || (t !== null && t.at < freshSinceMs);
  views.changed.stale = polledStale(state.changed);
  views.edit.stale = polledStale(state.editMode);
  views.cfgmgr.stale = !connected;
  return views;
}

function tileTexts(state) {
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
