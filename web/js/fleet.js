// The fleet page: connects to the broker's WebSocket listener, follows
// every device's retained status and console link and its relayed events,
// and renders a tile per device and one merged event log. The MQTT client
// is the mqtt package's browser build, copied to vendor/ by
// scripts/fleet-demo.sh (never loaded from elsewhere).

import { FleetState, SEVERITIES } from './fleet-model.js';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
let client = null;
let state = null;
let renderQueued = false;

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
  return new Date(ms).toLocaleTimeString();
}

function tile(d) {
  const counts = el('p', { className: 'counts' },
    ...SEVERITIES.map((s) => el('span', { className: s, dataset: { severity: s } }, `${s} ${d.alarms[s]}`)));
  const last = d.lastEvent
    ? el('p', { className: 'last' }, `${time(d.lastEvent.receivedAt)} ${d.lastEvent.name || d.lastEvent.type}: ${d.lastEvent.summary}`)
    : el('p', { className: 'last muted' }, 'no event yet');
  const link = d.console
    ? el('a', { href: d.console, target: '_blank', rel: 'noopener', className: 'console-link' }, 'Open console')
    : el('span', { className: 'muted' }, 'console link not announced');
  return el('li', { className: 'tile', dataset: { device: d.id, status: d.status } },
    el('h3', {}, el('span', { className: 'mono' }, d.id), el('span', { className: 'badge' }, d.status)),
    last, counts, link);
}

function render() {
  renderQueued = false;
  if (!state) return;
  const devices = state.deviceList();
  $('tiles').replaceChildren(...devices.map(tile));
  $('device-count').textContent = `(${devices.filter((d) => d.status === 'online').length} of ${devices.length} online)`;
  const rows = state.visibleRows($('fleet-filter').value).slice(0, 200);
  $('fleet-rows').replaceChildren(...rows.map((r) => el('tr', { dataset: { device: r.device, severity: r.severity || '' } },
    el('td', {}, time(r.receivedAt)), el('td', { className: 'mono' }, r.device), el('td', { className: 'mono' }, r.type),
    el('td', {}, r.name), el('td', {}, r.summary))));
}

function queueRender() {
  if (renderQueued) return;
  renderQueued = true;
  requestAnimationFrame(render);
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
  const options = { clean: true, reconnectPeriod: 2000, connectTimeout: 5000 };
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
  client.on('message', (topic, payload) => {
    if (state.apply(topic, payload)) queueRender();
  });
  queueRender();
}

$('broker-url').value = params.get('broker') || `ws://${location.hostname || '127.0.0.1'}:9001`;
if (params.get('prefix')) $('broker-prefix').value = params.get('prefix');
if (params.get('user')) $('broker-user').value = params.get('user');
$('broker-form').addEventListener('submit', connect);
$('fleet-filter').addEventListener('input', queueRender);
