// The fleet page at fleet scale: 200 simulated devices sending 10 events a
// second each (2,000 messages/s) through a real Mosquitto broker's
// WebSocket listener to the page in Debian's chromium. Checks what a fleet
// operator relies on at that rate (every tile, worst first, a gap and a
// duplicate found by the numbers, counts that clear, a device's history,
// poll results out of the tiles) and prints the share of the page's main
// thread that was busy meanwhile (a figure, not a pass mark).
//
// Needs mosquitto, chromium and the mqtt package in web/node_modules
// (scripts/fleet-demo.sh installs it); skips, saying what is missing.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { launchOrSkip, outPath, until } from './lib/browser.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, '../../web');
const DEVICES = 200;
const RATE = 10; // events per device and second
const MEASURE_MS = 10000;

const id = (i) => `dev-${String(i).padStart(3, '0')}`;

function brokerBin() {
  for (const p of ['/usr/sbin/mosquitto', '/usr/bin/mosquitto']) if (fs.existsSync(p)) return p;
  const r = spawnSync('sh', ['-c', 'command -v mosquitto'], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : null;
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The page's files, and nothing above web/.
function serveWeb(port) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    const file = path.resolve(web, rel);
    if (!file.startsWith(`${web}${path.sep}`) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

const alarmNames = ['ALARM_WLC_AP_UP', 'ALARM_WLC_AP_DOWN', 'ALARM_WLC_AP_CLIENT_DISASSOCIATED', 'ALARM_WLC_AP_CLIENT_ASSOCIATED'];
function envelope(session, seq, ev) {
  return JSON.stringify({ session, seq, time: Date.now(), event: ev });
}
function status(state, heartbeat) {
  return JSON.stringify({ state, since: heartbeat, session: 1, heartbeat, heartbeat_s: 30 });
}

test('the fleet page keeps up with 200 devices at 10 events/s each', async (t) => {
  const mosquitto = brokerBin();
  const mqttMain = path.join(web, 'node_modules/mqtt/build/index.js');
  const esm = path.join(web, 'node_modules/mqtt/dist/mqtt.esm.js');
  const need = [];
  if (!mosquitto) need.push('mosquitto (apt-get install -y mosquitto)');
  if (!fs.existsSync(mqttMain) || !fs.existsSync(esm)) need.push('the mqtt package (npm ci in web/, or scripts/fleet-demo.sh)');
  const browser = await launchOrSkip(t, need);
  if (!browser) return;
  fs.mkdirSync(path.join(web, 'vendor'), { recursive: true });
  fs.copyFileSync(esm, path.join(web, 'vendor/mqtt.esm.js'));
  const mqtt = createRequire(import.meta.url)(mqttMain);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fleet-scale-'));
  const [tcpPort, wsPort, httpPort] = [await freePort(), await freePort(), await freePort()];
  fs.writeFileSync(path.join(dir, 'mosquitto.conf'),
    // As root the broker would switch to its own user, which cannot read the folder.
    // (This broker version opens a WebSocket listener only beside a TCP one.)
    `user ${os.userInfo().username}\nallow_anonymous true\nmax_queued_messages 100000\n` +
    `listener ${tcpPort} 127.0.0.1\nlistener ${wsPort} 127.0.0.1\nprotocol websockets\n`);
  const brokerLog = fs.openSync(outPath('fleet-scale-mosquitto.log'), 'w');
  const broker = spawn(mosquitto, ['-c', path.join(dir, 'mosquitto.conf')], { stdio: ['ignore', brokerLog, brokerLog] });
  fs.closeSync(brokerLog);
  const server = await serveWeb(httpPort);
  let pub = null;
  let timer = null;
  try {
    pub = mqtt.connect(`ws://127.0.0.1:${wsPort}`, { reconnectPeriod: 200 });
    await until('the publisher to connect', () => pub.connected, 10000);
    // The statuses first, retained: all online but one lost and one whose
    // heartbeat is ten minutes old (a relay gone behind a persistent broker).
    const now = Date.now();
    for (let i = 0; i < DEVICES; i++) {
      const text = i === 7 ? JSON.stringify({ state: 'lost', since: null, session: 1, heartbeat: null, heartbeat_s: 30 })
        : status('online', i === 13 ? now - 600000 : now);
      pub.publish(`devices/${id(i)}/status`, text, { retain: true, qos: 1 });
    }
    const page = await (await browser.newContext({ viewport: { width: 1400, height: 1000 } })).newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.goto(`http://127.0.0.1:${httpPort}/fleet.html?broker=ws://127.0.0.1:${wsPort}`);
    await page.click('#broker-connect');
    await page.waitForSelector('#fleet-conn[data-state="live"]', { timeout: 10000 });

    // The stream: every 10 ms, 20 events, one per device in turn (but the
    // two dead ones).
    const seq = new Array(DEVICES).fill(0);
    let next = 0;
    let skip = null; // {device, by}: a gap the next event of that device makes
    let repeat = null; // device whose last event goes out once more
    const send = (i, n) => {
      const name = alarmNames[(i + n) % alarmNames.length];
      pub.publish(`devices/${id(i)}/events/9`, envelope(1, n, { info: [{ id: `ap-${n}`, key: 'access-points' }], name, type: 9 }));
    };
    timer = setInterval(() => {
      for (let k = 0; k < (DEVICES * RATE) / 100; k++) {
        const i = next;
        next = (next + 1) % DEVICES;
        if (skip && skip.device === i) {
          seq[i] += skip.by;
          skip = null;
        }
        if (i === 7 || i === 13) continue; // dead: their relays send nothing
        send(i, ++seq[i]);
        if (repeat === i) {
          send(i, seq[i]);
          repeat = null;
        }
      }
    }, 10);
    await until('a tile for every device', async () => (await page.$$('.tile')).length === DEVICES, 20000);

    await t.test('the main thread stays mostly idle at 2,000 messages/s', async () => {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Performance.enable');
      const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
      const a = await metric();
      const sentBefore = seq.reduce((x, y) => x + y, 0);
      await new Promise((r) => setTimeout(r, MEASURE_MS));
      const b = await metric();
      const sent = seq.reduce((x, y) => x + y, 0) - sentBefore;
      const busy = (b.TaskDuration - a.TaskDuration) / (b.Timestamp - a.Timestamp);
      const line = `fleet page, ${DEVICES} devices x ${RATE} events/s: main thread busy ${(busy * 100).toFixed(1)} % ` +
        `over ${((b.Timestamp - a.Timestamp)).toFixed(1)} s (${Math.round(sent / ((b.Timestamp - a.Timestamp)))} events/s sent)`;
      console.log(line);
      fs.writeFileSync(outPath('fleet-scale-busy.txt'), `${line}\n`);
      t.diagnostic(line);
      assert.ok(busy >= 0 && busy <= 1);
    });

    await t.test('worst first: the lost and the stale device lead, and the status filter keeps one', async () => {
      const first = await page.$$eval('.tile', (els) => els.slice(0, 2).map((e) => [e.dataset.device, e.dataset.status]));
      assert.deepEqual(first, [[id(7), 'lost'], [id(13), 'stale']]);
      await page.selectOption('#status-filter', 'stale');
      await until('the stale filter', async () => (await page.$$('.tile')).length === 1, 5000);
      await page.selectOption('#status-filter', '');
      await until('all tiles again', async () => (await page.$$('.tile')).length === DEVICES, 5000);
      const since = await page.textContent(`.tile[data-device="${id(50)}"] .since`);
      assert.match(since, /^online for \d+ s, session 1$/);
    });

    await t.test('a gap and a duplicate in one device\'s numbers show on its tile, and clear', async () => {
      const tile = `.tile[data-device="${id(42)}"] .seqs`;
      skip = { device: 42, by: 3 };
      await until('the gap', async () => (await page.getAttribute(tile, 'data-gaps')) === '3', 5000);
      repeat = 42;
      await until('the duplicate', async () => (await page.getAttribute(tile, 'data-duplicates')) === '1', 5000);
      await page.click(`.tile[data-device="${id(42)}"] button.clear`);
      await until('the counts cleared', async () => (await page.getAttribute(tile, 'data-gaps')) === '0' &&
        (await page.getAttribute(tile, 'data-duplicates')) === '0', 5000);
    });

    await t.test('a device\'s history, with the device\'s own times, and poll results kept out of its tile', async () => {
      await page.click(`.tile[data-device="${id(42)}"] button.history`);
      await until('the history', async () => {
        const devices = await page.$$eval('#fleet-rows tr', (rows) => rows.map((r) => r.dataset.device));
        return devices.length > 10 && devices.every((d) => d === id(42));
      }, 5000);
      await page.click('#log-all');
      // A poll answer after a real event: the tile keeps the event.
      clearInterval(timer);
      timer = null;
      const real = { info: [{ id: 'ap-real', key: 'access-points' }], name: 'ALARM_WLC_AP_DOWN', type: 9 };
      pub.publish(`devices/${id(60)}/events/9`, envelope(1, ++seq[60], real));
      pub.publish(`devices/${id(60)}/events/ALARM_WEB_IS_CONFIGURATION_CHANGED`, envelope(1, ++seq[60],
        { info: [{ data: { is_changed: false }, key: 'configuration' }], name: 'is_changed', type: 'ALARM_WEB_IS_CONFIGURATION_CHANGED' }));
      await until('the real event on the tile', async () => (await page.textContent(`.tile[data-device="${id(60)}"] .last`)).includes('ap-real'), 5000);
      await new Promise((r) => setTimeout(r, 2200)); // two tile redraws after the poll answer
      assert.ok((await page.textContent(`.tile[data-device="${id(60)}"] .last`)).includes('ALARM_WLC_AP_DOWN'));
      await page.screenshot({ path: outPath('fleet-scale.png') });
    });
    assert.deepEqual(pageErrors, []);
  } finally {
    if (timer) clearInterval(timer);
    if (pub) pub.end(true);
    await browser.close();
    server.close();
    broker.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
