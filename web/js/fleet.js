// The fleet page: connects to the broker's WebSocket listener, follows
// every device's retained status and console link and its relayed events,
// and renders a tile per device and one merged event log. The MQTT client
// is the mqtt package's browser build, copied to vendor/ by
// scripts/fleet-demo.sh (never loaded from elsewhere).
//
// Built for fleets: messages only change the model; the page redraws once
// a second at most, and then only what changed on the tiles (and the log's
// visible rows), so 200 devices sending 10 events a second each keep the
// main thread mostly idle (tests/browser/fleet-scale.test.js measures it).

import { FleetState, SEVERITIES, shownState } from './fleet-model.js';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const TILE_MS = 1000; // tiles at most once a second
const LOG_MS = 1000; // the log at most once a second
const LOG_ROWS = 100;
let client = null;
let state = null;
let tileTimer = null;
let logTimer = null;
let logSeq = -1;
let selected = null; // the device whose history the log shows, or null
const tiles = new Map(); // id -> {el, parts, version, shown}

function setConn(st, text) {
  const conn = $('fleet-conn');
  conn.dataset.state = st;
  conn.textContent = text;
}

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'dataset') Object.assign(e.dataset, v);
    else e[k] = v;
  }
  for (const c of children) e.append(c);
  return e;
}

function time(ms) {
  return ms === null || ms === undefined ? '?' : new Date(ms).toLocaleTimeString();
}

function ago(ms, now) {
  if (ms === null) return 'since ?';
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 120) return `for ${s} s`;
  if (s < 7200) return `for ${Math.round(s / 60)} min`;
  return `since ${new Date(ms).toLocaleString()}`;
}

// Sets a text only when it changed: an unchanged tile costs no style work.
function setText(e, text) {
  if (e.textContent !== text) e.textContent = text;
}

function newTile(id) {
  const counts = Object.fromEntries(SEVERITIES.map((s) => [s, el('span', { className: s, dataset: { severity: s } })]));
  const parts = {
    badge: el('span', { className: 'badge' }),
    since: el('p', { className: 'since muted' }),
    last: el('p', { className: 'last' }),
    counts,
    seqs: el('p', { className: 'seqs muted' }),
    link: el('span'),
  };
  const history = el('button', { type: 'button', className: 'history' }, 'History');
  history.addEventListener('click', () => selectDevice(id));
  const clear = el('button', { type: 'button', className: 'clear' }, 'Clear');
  clear.addEventListener('click', () => {
    state.clearCounts(id);
    scheduleTiles();
  });
  const li = el('li', { className: 'tile', dataset: { device: id } },
    el('h3', {}, el('span', { className: 'mono' }, id), parts.badge),
    parts.since, parts.last, el('p', { className: 'counts' }, ...Object.values(counts)), parts.seqs,
    el('p', { className: 'tile-actions' }, parts.link, history, clear));
  return { el: li, parts, version: -1, console: undefined };
}

function fillTile(t, d, shown, now) {
  if (t.el.dataset.status !== shown) t.el.dataset.status = shown;
  setText(t.parts.badge, shown);
  setText(t.parts.since, `${shown} ${ago(d.since, now)}${d.session !== null ? `, session ${d.session}` : ''}${d.reason ? ` (${d.reason})` : ''}`);
  if (t.version === d.version) return;
  t.version = d.version;
  const e = d.lastEvent;
  t.parts.last.className = e ? 'last' : 'last muted';
  setText(t.parts.last, e ? `${time(e.deviceTime !== null ? e.deviceTime : e.receivedAt)} ${e.name || e.type}: ${e.summary}` : 'no event yet');
  for (const s of SEVERITIES) setText(t.parts.counts[s], `${s} ${d.alarms[s]}`);
  setText(t.parts.seqs, d.evSession === null ? '' : `${d.events} events, ${d.gaps} missing, ${d.duplicates} twice`);
  t.parts.seqs.dataset.gaps = String(d.gaps);
  t.parts.seqs.dataset.duplicates = String(d.duplicates);
  if (t.console !== d.console) {
    t.console = d.console;
    t.parts.link.replaceChildren(d.console
      ? el('a', { href: d.console, target: '_blank', rel: 'noopener', className: 'console-link' }, 'Open console')
      : el('span', { className: 'muted' }, 'console link not announced'));
  }
}

function renderTiles() {
  tileTimer = null;
  if (!state) return;
  const now = Date.now();
  const wanted = $('status-filter').value;
  const devices = state.deviceList({ sort: $('tile-sort').value, states: wanted ? [wanted] : [], now });
  const box = $('tiles');
  let i = 0;
  for (const d of devices) {
    let t = tiles.get(d.id);
    if (!t) {
      t = newTile(d.id);
      tiles.set(d.id, t);
    }
    fillTile(t, d, shownState(d, now), now);
    // Moved only when out of place, so that a steady fleet costs no layout.
    if (box.children[i] !== t.el) box.insertBefore(t.el, box.children[i] || null);
    i++;
  }
  while (box.children.length > i) box.lastChild.remove();
  const all = [...state.devices.values()];
  const online = all.filter((d) => shownState(d, now) === 'online').length;
  $('device-count').textContent = `(${online} of ${all.length} online)`;
}

function renderLog() {
  logTimer = null;
  if (!state) return;
  const key = `${state.nextSeq}|${$('fleet-filter').value}|${selected}|${$('show-polls').checked}`;
  if (key === logSeq) return;
  logSeq = key;
  $('log-scope').textContent = selected === null ? 'all devices' : `history of ${selected}`;
  $('log-all').hidden = selected === null;
  const rows = state.visibleRows($('fleet-filter').value, { device: selected, polls: $('show-polls').checked, limit: LOG_ROWS });
  $('fleet-rows').replaceChildren(...rows.map((r) => el('tr', { dataset: { device: r.device, severity: r.severity || '' } },
    el('td', {}, time(r.receivedAt)), el('td', {}, time(r.deviceTime)), el('td', { className: 'mono' }, r.device),
    el('td', { className: 'mono' }, r.relaySeq === null ? '' : String(r.relaySeq)), el('td', { className: 'mono' }, r.type),
    el('td', {}, r.name), el('td', {}, r.summary))));
}

function scheduleTiles() {
  if (tileTimer === null) tileTimer = setTimeout(() => requestAnimationFrame(renderTiles), TILE_MS);
}
function scheduleLog() {
  if (logTimer === null) logTimer = setTimeout(() => requestAnimationFrame(renderLog), LOG_MS);
}
function schedule() {
  scheduleTiles();
  scheduleLog();
}

function selectDevice(id) {
  selected = id;
  scheduleLog();
}

function userProperties(packet) {
  const p = packet && packet.properties && packet.properties.userProperties;
  if (!p) return null;
  const out = {};
  for (const [k, v] of Object.entries(p)) out[k] = Array.isArray(v) ? v[0] : v;
  return out;
}

async function connect(event) {
  event.preventDefault();
  $('broker-message').textContent = '';
  let mqtt;
  try {
    mqtt = await import('../vendor/mqtt.esm.js');
  } catch {
    $('broker-message').textContent = 'The MQTT client (vendor/mqtt.esm.js) is missing: run scripts/fleet-demo.sh, which copies it from the mqtt package.';
    return;
  }
  if (client) client.end(true);
  const prefix = $('broker-prefix').value.trim() || 'devices';
  state = new FleetState({ prefix });
  tiles.clear();
  $('tiles').replaceChildren();
  selected = null;
  // MQTT 5, so that the relays' user properties (session, seq, time) come through.
  const options = { clean: true, reconnectPeriod: 2000, connectTimeout: 5000, protocolVersion: 5 };
  if ($('broker-user').value) options.username = $('broker-user').value;
  if ($('broker-password').value) options.password = $('broker-password').value;
  setConn('connecting', 'Connecting…');
  client = mqtt.connect($('broker-url').value.trim(), options);
  client.on('connect', () => {
    setConn('live', 'Live');
    client.subscribe([`${prefix}/+/status`, `${prefix}/+/console`, `${prefix}/+/events/#`], { qos: 0 });
  });
  client.on('reconnect', () => setConn('connecting', 'Reconnecting…'));
  client.on('close', () => { if ($('fleet-conn').dataset.state === 'live') setConn('connecting', 'Connection lost; reconnecting…'); });
  client.on('error', (err) => { $('broker-message').textContent = `Broker: ${err.message}`; });
  client.on('message', (topic, payload, packet) => {
    if (state.apply(topic, payload, Date.now(), { retained: Boolean(packet && packet.retain), props: userProperties(packet) })) schedule();
  });
  schedule();
}

$('broker-url').value = params.get('broker') || `ws://${location.hostname || '127.0.0.1'}:9001`;
if (params.get('prefix')) $('broker-prefix').value = params.get('prefix');
if (params.get('user')) $('broker-user').value = params.get('user');
$('broker-form').addEventListener('submit', connect);
$('fleet-filter').addEventListener('input', scheduleLog);
$('show-polls').addEventListener('change', scheduleLog);
$('status-filter').addEventListener('change', scheduleTiles);
$('tile-sort').addEventListener('change', scheduleTiles);
$('log-all').addEventListener('click', () => selectDevice(null));
$('clear-counts').addEventListener('click', () => {
  if (!state) return;
  state.clearCounts();
  scheduleTiles();
});
// Stale is a matter of time passing: look again every few seconds.
setInterval(scheduleTiles, 5000);
