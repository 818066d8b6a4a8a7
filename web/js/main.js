// The console page: wires the session, the state tiles and the event log to
// the DOM. The logic lives in the modules it imports; this file only renders.
// Device text is always inserted as text, never as markup.

import { EventLog, DEFAULT_CAP, matchesFilter } from './eventlog.js';
import { ACTIONS, describeError, parseRawRequest, parseValue, replyError } from './protocol.js';
import { Session } from './session.js';
import { eventKind, isMoment, isPollResult, nameBreaks, severityOf } from './events.js';
import {
  TILE_QUESTIONS,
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
} from './state.js';
import { MinuteCounts } from './rate.js';
import { ApView, apList } from './apview.js';
import { appendBreakable, drawAccessPoints, drawRateChart } from './pictures.js';
import { clockText, momentText, relativeText, stampText } from './timefmt.js';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);

// ?ws=/path points the console at another endpoint path (for development).
// Only paths on this page's own origin are taken: the console sends the
// operator's password there, so a link must not be able to redirect it.
function socketUrl() {
  let u = new URL('/ws', location.href);
  const asked = params.get('ws');
  if (asked) {
    const v = new URL(asked, location.href);
    if (v.host === location.host) u = v;
    else console.warn(`ignoring ?ws=${asked}: not on this origin`);
  }
  u.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
  u.hash = '';
  return u.href;
}

function capFromQuery() {
  const n = Number(params.get('cap'));
  return Number.isInteger(n) && n > 0 ? n : DEFAULT_CAP;
}

const log = new EventLog({ cap: capFromQuery() });
const rows = new Map(); // seq -> <li>
const perMinute = new MinuteCounts(60);
const accessPoints = new ApView();
let state = initialState();
let connected = false;
let freshSinceMs = 0; // when the current connection went live
let filterText = '';
let lastReloadAnnounce = null;

const session = new Session({
  url: socketUrl(),
  createSocket: (url) => new WebSocket(url),
  callbacks: {
    onState: renderConnection,
    onEvent: receiveEvent,
    onUnexpected: (reply) => addAnswer('unrequested reply', reply, true),
    onInvalid: (raw, error) => addAnswer('unreadable message', `${error}: ${raw.slice(0, 200)}`, true),
  },
});

// ---- connection and login --------------------------------------------------

const capitalised = (text) => (text ? text[0].toUpperCase() + text.slice(1) : text);

const CONN_TEXT = {
  'logged-out': 'Not logged in',
  connecting: 'Connecting…',
  'logging-in': 'Logging in…',
  subscribing: 'Subscribing…',
  live: 'Live',
};

function renderConnection(st, detail) {
  const conn = $('conn');
  const reconnecting = st === 'reconnecting' || detail.reconnecting;
  conn.dataset.state = reconnecting ? 'reconnecting' : st;
  // The header keeps to one line: the pill says what is going on, the line
  // under the header says why and what comes next.
  const why = $('conn-detail');
  if (st === 'reconnecting') {
    const secs = (detail.delayMs / 1000).toFixed(1).replace(/\.0$/, '');
    conn.textContent = 'Reconnecting…';
    why.textContent = `${capitalised(detail.message)}. Attempt ${detail.attempt} in ${secs} s. The tiles show what was last known.`;
  } else if (reconnecting) {
    conn.textContent = 'Reconnecting…';
    why.textContent = `${CONN_TEXT[st]} The tiles show what was last known.`;
  } else if (st === 'live') {
    conn.textContent = detail.reconnected ? 'Live (reconnected)' : 'Live';
  } else {
    conn.textContent = CONN_TEXT[st];
  }
  why.hidden = !reconnecting;
  const wasConnected = connected;
  connected = st === 'live';
  if (connected) freshSinceMs = Date.now();
  if (wasConnected !== connected) renderTiles();

  const inSession = st !== 'logged-out' && (st === 'live' || reconnecting);
  $('login-section').hidden = inSession;
  $('app').hidden = !inSession;
  $('who').hidden = !inSession;
  $('login-submit').disabled = st !== 'logged-out';
  for (const el of document.querySelectorAll('.work button')) {
    el.disabled = st !== 'live';
  }
  if (st === 'live') {
    $('who-name').textContent = detail.user;
    $('logout').title = `Log out ${detail.user}`;
    if (!detail.reconnected) $('who-name').title = `logged in at ${clockText(Date.now())}`;
    // A new session (also after a reconnection) holds no lock yet.
    state = { ...state, user: detail.user };
    if (detail.reconnected) state = sessionRenewed(state, Date.now());
    renderTiles();
    refreshHostname();
    // After a reconnection what the tiles show is out of date: ask again.
    askTiles({ replace: detail.reconnected });
    $('login-message').textContent = '';
    // The login form is gone: move the keyboard focus to the console.
    if (!detail.reconnected) $('state-heading').focus();
  }
  if (st === 'logged-out') {
    $('login-message').textContent = detail.message || '';
    showHostname(null);
    state = initialState();
    renderTiles();
    renderBanner();
    showEditHint(null);
  }
}

$('login-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const user = $('login-user').value.trim();
  const password = $('login-password').value;
  $('login-message').textContent = '';
  session.login(user, password);
  $('login-password').value = '';
});

$('logout').addEventListener('click', async () => {
  if (session.state === 'live') {
    try {
      await session.call({ method: 'session.logout', args: {} });
    } catch {
      // the connection is going away anyway
    }
  }
  session.logout();
  $('login-user').focus();
});

// ---- the device's host name in the header ---------------------------------

function showHostname(name) {
  const known = typeof name === 'string' && name !== '';
  $('device').hidden = !known;
  $('device-name').textContent = known ? name : '';
  document.title = known ? `${name} · Device console` : 'Device console';
}

// Asks for the running configuration's host name (after login and after
// every configuration-manager event, which may have changed it).
async function refreshHostname() {
  try {
    const reply = await session.call({
      method: 'configuration.get',
      args: { path: '/system/hostname', source: 'running' },
    });
    if (!replyError(reply) && reply.data && typeof reply.data.value === 'string') {
      showHostname(reply.data.value);
    }
  } catch {
    // no answer: the header keeps what it showed
  }
}

// Fills the tiles right after login from the pollers' own questions, rather
// than showing "Unknown" until their next round (up to 5 s). With `replace`,
// also the tiles that show something (known to be out of date).
async function askTiles({ replace = false, methods = Object.keys(TILE_QUESTIONS) } = {}) {
  for (const method of methods) {
    try {
      const reply = await session.call({ method, args: {} });
      if (replyError(reply) || !reply.data) continue;
      const next = applyAnswer(state, method, reply.data, Date.now(), { replace });
      if (next !== state) {
        state = next;
        renderTiles();
      }
    } catch {
      // no answer: the next poll result fills the tile
    }
  }
}

// ---- events ----------------------------------------------------------------

function receiveEvent(ev, raw) {
  const now = Date.now();
  state = applyEvent(state, ev, now);
  renderTiles();
  if (state.reload && state.reload.at === now) announceReload();
  renderBanner();
  const r = log.add(ev, now, raw);
  applyLogChange(r);
  if (eventKind(ev) === 'cfgmgr') refreshHostname();
  // The pictures follow every event, also while the log is paused.
  if (!isPollResult(ev)) {
    perMinute.add(severityOf(ev), now);
    schedulePictures({ rate: true, aps: accessPoints.apply(ev, now) });
  }
}

function renderTile(id, view, at) {
  const tile = $(id);
  const stale = view.stale && at !== null;
  tile.dataset.tone = view.tone;
  tile.dataset.stale = String(stale);
  tile.querySelector('.tile-value').textContent = view.value;
  const detail = tile.querySelector('.tile-detail');
  detail.replaceChildren();
  appendBreakable(detail, view.detail);
  const age = tile.querySelector('.tile-age');
  age.hidden = !stale;
  age.textContent = stale ? `last known at ${momentText(at, Date.now())}` : '';
}

const atOf = (part) => (part ? part.at : null);

function renderTiles() {
  const v = tileViews(state, { connected, freshSinceMs });
  renderTile('tile-changed', v.changed, atOf(state.changed));
  renderTile('tile-edit', v.edit, atOf(state.editMode));
  renderTile('tile-cfgmgr', v.cfgmgr, atOf(state.cfgmgr));
  const notice = lockNoticeView(state);
  $('lock-notice').hidden = !notice;
  $('lock-notice-text').textContent = notice ? notice.text : '';
}

$('lock-notice-dismiss').addEventListener('click', () => {
  state = lockNoticeDismissed(state);
  renderTiles();
});

// ---- pictures --------------------------------------------------------------

let picturesDue = { rate: false, aps: false };
let picturesFrame = null;

// Redraws the pictures at the next frame (a burst of events draws once).
function schedulePictures({ rate = false, aps = false }) {
  picturesDue = { rate: picturesDue.rate || rate, aps: picturesDue.aps || aps };
  if (picturesFrame !== null) return;
  picturesFrame = requestAnimationFrame(() => {
    picturesFrame = null;
    const due = picturesDue;
    picturesDue = { rate: false, aps: false };
    const now = Date.now();
    if (due.rate) drawRateChart($('rate-chart'), $('rate-summary'), perMinute.series(now));
    if (due.aps) drawAccessPoints($('ap-list'), $('ap-summary'), apList(accessPoints), now);
  });
}

// The chart follows the window's width and slides on with the clock.
new ResizeObserver(() => schedulePictures({ rate: true })).observe($('rate-chart'));
let chartMinute = Math.floor(Date.now() / 60000);

function renderBanner() {
  const now = Date.now();
  const v = reloadView(state, now);
  const banner = $('reload-banner');
  banner.hidden = !v.visible;
  if (!v.visible) return;
  banner.dataset.overdue = String(v.overdue);
  $('reload-text').textContent = v.text;
  const at = `at ${momentText(state.reload.deadlineMs, now)}`;
  $('reload-age').textContent = v.sinceNotice >= 2 ? `(${at}; last notice ${v.sinceNotice} s ago)` : `(${at})`;
}

// Every countdown on the page ("in 28 s") counts on by itself.
function renderCountdowns() {
  const now = Date.now();
  for (const el of document.querySelectorAll('.countdown[data-at-ms]')) {
    el.textContent = relativeText(Number(el.dataset.atMs), now);
  }
}

// A moment (seconds since the epoch) as its local time and a countdown.
function momentNodes(seconds) {
  const ms = seconds * 1000;
  const time = document.createElement('time');
  time.dateTime = new Date(ms).toISOString();
  time.textContent = momentText(ms, Date.now());
  time.title = `${seconds} s since the epoch`;
  const countdown = span('countdown', relativeText(ms, Date.now()));
  countdown.dataset.atMs = String(ms);
  return [time, ' (', countdown, ')'];
}

// Screen readers hear the countdown when a notice arrives, not every second.
function announceReload() {
  const v = reloadView(state, Date.now());
  if (v.visible && v.text !== lastReloadAnnounce) {
    lastReloadAnnounce = v.text;
    $('reload-live').textContent = v.text;
  }
}

setInterval(() => {
  renderBanner();
  renderCountdowns();
  const minute = Math.floor(Date.now() / 60000);
  if (minute !== chartMinute) {
    chartMinute = minute;
    schedulePictures({ rate: true });
  }
}, 1000);

// ---- event log -------------------------------------------------------------

function span(cls, text) {
  const s = document.createElement('span');
  s.className = cls;
  s.textContent = text;
  return s;
}

function rowFor(entry) {
  const li = document.createElement('li');
  li.dataset.seq = String(entry.seq);
  const details = document.createElement('details');
  const summary = document.createElement('summary');
  const time = document.createElement('time');
  time.className = 'ev-time';
  time.dateTime = new Date(entry.receivedAt).toISOString();
  time.textContent = stampText(entry.receivedAt);
  // Long names break only after an "_".
  const name = span('ev-name', '');
  for (const piece of nameBreaks(entry.name)) name.append(piece, document.createElement('wbr'));
  const type = span('ev-type', '');
  for (const piece of nameBreaks(String(entry.type))) type.append(piece, document.createElement('wbr'));
  const summaryText = span('ev-summary', '');
  if (entry.moment !== null) summaryText.append('system-reload at ', ...momentNodes(entry.moment));
  else appendBreakable(summaryText, entry.summary);
  summary.append(time, type, name, summaryText);
  li.dataset.severity = entry.severity;
  details.append(summary);
  // The JSON is laid out only when the entry is first opened.
  details.addEventListener('toggle', () => {
    if (!details.open || details.querySelector('pre')) return;
    const pre = document.createElement('pre');
    let text = entry.raw;
    try {
      text = JSON.stringify(JSON.parse(entry.raw), null, 2);
    } catch {
      // shown as received
    }
    pre.textContent = text;
    details.append(pre);
  });
  li.append(details);
  li.hidden = !matchesFilter(entry, filterText);
  return li;
}

function applyLogChange({ shown, evicted }) {
  for (const seq of evicted) {
    const li = rows.get(seq);
    if (li) li.remove();
    rows.delete(seq);
  }
  if (shown.length) {
    const frag = document.createDocumentFragment();
    for (const entry of shown) {
      const li = rowFor(entry);
      rows.set(entry.seq, li);
      frag.append(li);
    }
    $('log').prepend(frag);
  }
  // The type column is as wide as its widest type (in characters).
  $('log').style.setProperty('--type-ch', String(log.typeColumnChars));
  renderLogStatus();
}

function renderLogStatus() {
  const total = log.entries.length;
  const parts = [`${total} ${total === 1 ? 'event' : 'events'}`];
  if (filterText.trim()) parts.push(`${log.visible(filterText).length} match the filter`);
  if (log.paused) parts.push(`paused: ${log.pending.length} waiting`);
  if (log.dropped) parts.push(`${log.dropped} older dropped (keeps the newest ${log.cap})`);
  if (!log.showPolls && log.pollsHidden) {
    parts.push(`${log.pollsHidden} poll ${log.pollsHidden === 1 ? 'result' : 'results'} not logged (shown in the tiles)`);
  }
  $('log-status').textContent = parts.join(' · ');
  const pause = $('log-pause');
  pause.setAttribute('aria-pressed', String(log.paused));
  pause.textContent = log.paused ? `Resume (${log.pending.length})` : 'Pause';
}

$('log-filter').addEventListener('input', (e) => {
  filterText = e.target.value;
  for (const entry of log.entries) {
    const li = rows.get(entry.seq);
    if (li) li.hidden = !matchesFilter(entry, filterText);
  }
  renderLogStatus();
});

$('log-pause').addEventListener('click', () => {
  if (log.paused) applyLogChange(log.resume());
  else {
    log.pause();
    renderLogStatus();
  }
});

$('log-polls').addEventListener('change', (e) => {
  log.showPolls = e.target.checked;
  renderLogStatus();
});

$('log-clear').addEventListener('click', () => {
  log.clear();
  rows.clear();
  $('log').replaceChildren();
  applyLogChange({ shown: [], evicted: [] });
});

// ---- actions ---------------------------------------------------------------

const MAX_ANSWERS = 50;

// `moment`: a reload moment the answer names (seconds since the epoch),
// shown as its local time and a countdown after the answer.
function addAnswer(label, body, isError, moment = null) {
  const li = document.createElement('li');
  if (isError) li.className = 'error';
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  li.append(`${stampText(Date.now())} ${label}: `);
  if (text !== '{}' || moment === null) appendBreakable(li, text);
  if (moment !== null) li.append(text === '{}' ? 'reload at ' : ' — reload at ', ...momentNodes(moment));
  const list = $('answers');
  list.prepend(li);
  while (list.children.length > MAX_ANSWERS) list.lastElementChild.remove();
  // A new answer is on top: show it, and that older ones are further down.
  list.scrollTop = 0;
  renderAnswersMore();
}

// Says how many answers are out of sight below (the list scrolls).
function renderAnswersMore() {
  const list = $('answers');
  const more = $('answers-more');
  const bottom = list.getBoundingClientRect().bottom;
  let below = 0;
  for (const li of list.children) if (li.getBoundingClientRect().top >= bottom - 2) below++;
  const all = below === 0 && list.scrollHeight - list.scrollTop - list.clientHeight < 2;
  $('answers-box').dataset.more = String(!all);
  more.hidden = all;
  more.textContent = below ? `${below} older ${below === 1 ? 'answer' : 'answers'} below: scroll the list` : 'More below: scroll the list';
}

$('answers').addEventListener('scroll', renderAnswersMore, { passive: true });
new ResizeObserver(renderAnswersMore).observe($('answers'));

// Sends one request and shows its answer; returns the reply (or null).
async function send(label, request) {
  try {
    const reply = await session.call(request);
    const err = replyError(reply);
    if (err) addAnswer(label, describeError(err), true);
    else {
      const data = 'data' in reply ? reply.data : reply;
      const t = data !== null && typeof data === 'object' ? data.time_before_reload : undefined;
      if (isMoment(t)) {
        // The moment is shown as a local time (its epoch value in the tooltip).
        const { time_before_reload: _, ...rest } = data;
        addAnswer(label, rest, false, Math.trunc(t));
      } else addAnswer(label, data, false);
    }
    return reply;
  } catch (e) {
    addAnswer(label, e.message, true);
    return null;
  }
}

const LABELS = {
  editLeave: 'leave edit mode',
  confirm: 'confirm',
  rollback: 'roll back',
};

const succeeded = (reply) => reply !== null && !replyError(reply);

for (const button of document.querySelectorAll('[data-action]')) {
  const name = button.dataset.action;
  button.addEventListener('click', async () => {
    const reply = await send(LABELS[name], ACTIONS[name]());
    if (name === 'editLeave' && succeeded(reply)) {
      state = lockLeft(state, Date.now());
      renderTiles();
    }
  });
}

// The management service's answer when another session holds the lock.
const CONFLICT = 409;
const TAKE_OVER_HINT = 'holds the edit lock. To take it over, tick “take over another user\'s lock” below and press “Enter edit mode” again.';

function showEditHint(text) {
  const hint = $('edit-hint');
  hint.hidden = !text;
  hint.textContent = text || '';
  $('edit-take-over-label').dataset.attention = String(Boolean(text));
}

$('edit-enter').addEventListener('click', async () => {
  const takeOver = $('edit-take-over').checked;
  const reply = await send(takeOver ? 'enter edit mode (take over)' : 'enter edit mode', ACTIONS.editEnter(takeOver));
  if (succeeded(reply)) {
    state = lockEntered(state, Date.now());
    renderTiles();
    showEditHint(null);
    $('edit-take-over').checked = false;
    return;
  }
  const err = reply && replyError(reply);
  if (!err || err.code !== CONFLICT) return;
  // Another session holds the lock: the tile says so now, the hint points to
  // this page's own way of taking it over, and the page asks who holds it.
  state = lockRefused(state, Date.now());
  renderTiles();
  if (takeOver) return;
  showEditHint(`Another session ${TAKE_OVER_HINT}`);
  $('edit-take-over').focus();
  await askTiles({ replace: true, methods: ['configuration.edit_mode.is_available'] });
  const e = state.editMode;
  if (!$('edit-hint').hidden && e && !e.available && typeof e.lockedBy === 'string' && e.lockedBy) {
    const who = e.lockedBy === state.user ? `${e.lockedBy} (you, in another session)` : e.lockedBy;
    showEditHint(`${who} ${TAKE_OVER_HINT}`);
  }
});

$('edit-take-over').addEventListener('change', (e) => {
  if (e.target.checked) showEditHint(null);
});

$('commit-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const text = $('commit-timeout').value.trim();
  const timeout = text === '' ? null : Number(text);
  if (timeout !== null && (!Number.isInteger(timeout) || timeout < 1)) {
    addAnswer('commit', 'the confirm time must be a whole number of seconds, 1 or more', true);
    return;
  }
  send(timeout === null ? 'commit' : `commit (confirm within ${timeout} s)`, ACTIONS.commit(timeout));
});

$('set-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const path = $('set-path').value.trim();
  send(`set ${path}`, ACTIONS.setValue(path, parseValue($('set-value').value)));
});

$('reload-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const delay = Number($('reload-delay').value);
  if (!Number.isInteger(delay) || delay < 0) {
    addAnswer('schedule reload', 'the delay must be a whole number of seconds, 0 or more', true);
    return;
  }
  send(`schedule reload in ${delay} s`, ACTIONS.reload(delay));
});

$('raw-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const out = $('raw-answer');
  const parsed = parseRawRequest($('raw-text').value);
  if (parsed.error) {
    out.className = 'raw-answer error';
    out.textContent = `Not sent: ${parsed.error}`;
    return;
  }
  out.className = 'raw-answer';
  out.textContent = 'Waiting for the answer…';
  try {
    const reply = await session.call(parsed.request);
    out.className = replyError(reply) ? 'raw-answer error' : 'raw-answer';
    out.textContent = JSON.stringify(reply, null, 2);
  } catch (err) {
    out.className = 'raw-answer error';
    out.textContent = `No answer: ${err.message}`;
  }
});

renderTiles();
renderLogStatus();
schedulePictures({ rate: true, aps: true });
