// The console page: wires the session, the state tiles and the event log to
// the DOM. The logic lives in the modules it imports; this file only renders.
// Device text is always inserted as text, never as markup.

import { EventLog, DEFAULT_CAP, matchesFilter } from './eventlog.js';
import { ACTIONS, describeError, parseRawRequest, parseValue, replyError } from './protocol.js';
import { Session } from './session.js';
import { eventKind, nameBreaks } from './events.js';
import { TILE_QUESTIONS, applyAnswer, applyEvent, initialState, lockEntered, lockLeft, reloadView, tileViews } from './state.js';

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
let state = initialState();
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
  if (st === 'reconnecting') {
    const secs = (detail.delayMs / 1000).toFixed(1).replace(/\.0$/, '');
    conn.textContent = `Reconnecting… ${detail.message}; attempt ${detail.attempt} in ${secs} s`;
  } else if (reconnecting) {
    conn.textContent = `Reconnecting… ${CONN_TEXT[st].toLowerCase()}`;
  } else if (st === 'live') {
    conn.textContent = detail.reconnected ? 'Live (reconnected)' : 'Live';
  } else {
    conn.textContent = CONN_TEXT[st];
  }

  const inSession = st !== 'logged-out' && (st === 'live' || reconnecting);
  $('login-section').hidden = inSession;
  $('app').hidden = !inSession;
  $('who').hidden = !inSession;
  $('login-submit').disabled = st !== 'logged-out';
  for (const el of document.querySelectorAll('.work button')) {
    el.disabled = st !== 'live';
  }
  if (st === 'live') {
    $('who-name').textContent = `${detail.user} (session ${detail.sid})`;
    // A new session (also after a reconnection) holds no lock yet.
    state = { ...state, user: detail.user, mine: detail.reconnected ? false : state.mine };
    renderTiles();
    refreshHostname();
    // After a reconnection the tiles keep what they showed until the next poll.
    if (!detail.reconnected) askTiles();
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
// than showing "Unknown" until their next round (up to 5 s).
async function askTiles() {
  for (const method of Object.keys(TILE_QUESTIONS)) {
    try {
      const reply = await session.call({ method, args: {} });
      if (replyError(reply) || !reply.data) continue;
      const next = applyAnswer(state, method, reply.data, Date.now());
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
}

function renderTile(id, view) {
  const tile = $(id);
  tile.dataset.tone = view.tone;
  tile.querySelector('.tile-value').textContent = view.value;
  tile.querySelector('.tile-detail').textContent = view.detail;
}

function renderTiles() {
  const v = tileViews(state);
  renderTile('tile-changed', v.changed);
  renderTile('tile-edit', v.edit);
  renderTile('tile-cfgmgr', v.cfgmgr);
}

function renderBanner() {
  const v = reloadView(state, Date.now());
  const banner = $('reload-banner');
  banner.hidden = !v.visible;
  if (!v.visible) return;
  banner.dataset.overdue = String(v.overdue);
  $('reload-text').textContent = v.text;
  $('reload-age').textContent = v.sinceNotice >= 2 ? `(last notice ${v.sinceNotice} s ago)` : '';
}

// Screen readers hear the countdown when a notice arrives, not every second.
function announceReload() {
  const v = reloadView(state, Date.now());
  if (v.visible && v.text !== lastReloadAnnounce) {
    lastReloadAnnounce = v.text;
    $('reload-live').textContent = v.text;
  }
}

setInterval(renderBanner, 1000);

// ---- event log -------------------------------------------------------------

const timeFormat = new Intl.DateTimeFormat(undefined, {
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hour12: false,
});

function timeText(ms) {
  return `${timeFormat.format(ms)}.${String(ms % 1000).padStart(3, '0')}`;
}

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
  time.textContent = timeText(entry.receivedAt);
  // Long names break only after an "_".
  const name = span('ev-name', '');
  for (const piece of nameBreaks(entry.name)) name.append(piece, document.createElement('wbr'));
  summary.append(time, span('ev-type', String(entry.type)), name, span('ev-summary', entry.summary));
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
  renderLogStatus();
});

// ---- actions ---------------------------------------------------------------

const MAX_ANSWERS = 50;

function addAnswer(label, body, isError) {
  const li = document.createElement('li');
  if (isError) li.className = 'error';
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  li.textContent = `${timeText(Date.now())} ${label}: ${text}`;
  const list = $('answers');
  list.prepend(li);
  while (list.children.length > MAX_ANSWERS) list.lastElementChild.remove();
}

// Sends one request and shows its answer; returns the reply (or null).
async function send(label, request) {
  try {
    const reply = await session.call(request);
    const err = replyError(reply);
    if (err) addAnswer(label, describeError(err), true);
    else addAnswer(label, 'data' in reply ? reply.data : reply, false);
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

$('edit-enter').addEventListener('click', async () => {
  const takeOver = $('edit-take-over').checked;
  const reply = await send(takeOver ? 'enter edit mode (take over)' : 'enter edit mode', ACTIONS.editEnter(takeOver));
  if (succeeded(reply)) {
    state = lockEntered(state, Date.now());
    renderTiles();
  }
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
