// The fleet page against scripts/fleet-demo.sh with three devices: a real
// Mosquitto broker, three devices (mgrapi-sim, webconfigd with the plug-in,
// playing alarms) and their relays, driven through Debian's chromium.
//
// Binaries come from $CP_BUILD_DIR (default: the repository's build/). The
// test skips, saying what is missing, without the relay (libmosquitto-dev),
// the broker (mosquitto) or chromium.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchOrSkip, outPath, until } from './lib/browser.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const buildDir = path.resolve(process.env.CP_BUILD_DIR || path.join(repo, 'build'));
const DEVICES = 3;

function missing() {
  const need = ['bin/webconfigd', 'bin/mgrapi-sim', 'bin/webcfg', 'bin/webcfg-relay', 'lib/libconfig-plugin.so']
    .map((f) => path.join(buildDir, f))
    .filter((f) => !fs.existsSync(f));
  for (const tool of ['mosquitto', 'mosquitto_passwd']) {
    const r = spawnSync('sh', ['-c', `command -v ${tool} || test -x /usr/sbin/${tool}`]);
    if (r.status !== 0) need.push(`${tool} (apt-get install -y mosquitto)`);
  }
  return need;
}

// Starts the demo; resolves with what it printed once it is up.
async function startFleet(dir) {
  const log = fs.openSync(outPath('fleet-demo.log'), 'w');
  const child = spawn(path.join(repo, 'scripts/fleet-demo.sh'),
    ['--devices', String(DEVICES), '--dir', dir, '--build', buildDir, '--no-build'],
    { stdio: ['ignore', 'pipe', log], detached: false });
  fs.closeSync(log);
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  await until('the fleet demo to print its page', () => out.includes('Ctrl-C stops everything') || child.exitCode !== null, 60000);
  fs.writeFileSync(outPath('fleet-demo.out'), out);
  assert.equal(child.exitCode, null, `fleet-demo.sh ended early; see ${outPath('fleet-demo.log')}`);
  const url = out.match(/fleet page: (\S+)/)[1];
  const viewer = out.match(/broker login: viewer \/ (\S+)/)[1];
  return { child, url, viewer };
}

test('the fleet page shows three live devices, their events merged, and follows a relay going away', async (t) => {
  const browser = await launchOrSkip(t, missing());
  if (!browser) return;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fleet-'));
  let fleet;
  try {
    fleet = await startFleet(dir);
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 1000 } })).newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.goto(fleet.url);
    assert.equal(await page.inputValue('#broker-user'), 'viewer', 'the user comes from the address');

    await t.test('a wrong broker password is refused', async () => {
      await page.fill('#broker-password', 'wrong');
      await page.click('#broker-connect');
      await until('the refusal', async () => (await page.textContent('#broker-message')).includes('Broker:'), 10000);
    });

    await t.test('every device gets a tile, online, with a link to its own console', async () => {
      await page.fill('#broker-password', fleet.viewer);
      await page.click('#broker-connect');
      await page.waitForSelector('#fleet-conn[data-state="live"]', { timeout: 10000 });
      await until('three online tiles', async () => (await page.$$('.tile[data-status="online"]')).length === DEVICES, 15000);
      for (let i = 1; i <= DEVICES; i++) {
        const href = await page.getAttribute(`.tile[data-device="dev-${i}"] a.console-link`, 'href');
        const port = fs.readFileSync(path.join(dir, `dev-${i}/var/run/webconfigd.ready`), 'utf8').match(/^http=(\d+)$/m)[1];
        assert.equal(href, `http://127.0.0.1:${port}/`, `dev-${i}`);
        const r = await fetch(href);
        assert.equal(r.status, 200);
        assert.match(await r.text(), /Device console/);
      }
      await page.screenshot({ path: outPath('fleet-live.png'), fullPage: true });
    });

    await t.test('an event of one device lands in the merged log with its device id and counts as an alarm', async () => {
      const before = Number((await page.textContent('.tile[data-device="dev-2"] [data-severity="critical"]')).split(' ')[1]);
      const env = { ...process.env, CONFIG_PLUGIN_ROOT: path.join(dir, 'dev-2') };
      const r = spawnSync(path.join(buildDir, 'bin/webcfg'), ['bus', 'alarm', 'ALARM_WLC_AP_DOWN', '--ap', 'fleet-test-ap'], { env, encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      const row = '#fleet-rows tr[data-device="dev-2"]';
      await until('the event row', async () => (await page.$$eval(row, (rows) => rows.some((x) => x.textContent.includes('fleet-test-ap')))), 10000);
      const after = Number((await page.textContent('.tile[data-device="dev-2"] [data-severity="critical"]')).split(' ')[1]);
      assert.ok(after >= before + 1, `critical count ${before} -> ${after}`);
      // The filter keeps one device's rows.
      await page.fill('#fleet-filter', 'dev-3');
      await until('the filtered log', async () => {
        const devices = await page.$$eval('#fleet-rows tr', (rows) => rows.map((x) => x.dataset.device));
        return devices.length > 0 && devices.every((d) => d === 'dev-3');
      }, 15000);
      await page.fill('#fleet-filter', '');
    });

    await t.test('a relay killed without a word turns its tile lost (last will)', async () => {
      const pid = Number(fs.readFileSync(path.join(dir, 'dev-3/var/run/relay.pid'), 'utf8').trim());
      assert.ok(pid > 0, 'the relay of dev-3');
      process.kill(pid, 'SIGKILL');
      await until('dev-3 lost', async () => (await page.getAttribute('.tile[data-device="dev-3"]', 'data-status')) === 'lost', 15000);
      assert.equal((await page.$$('.tile[data-status="online"]')).length, DEVICES - 1);
    });
    assert.deepEqual(pageErrors, []);
  } finally {
    await browser.close();
    if (fleet) {
      fleet.child.kill('SIGINT');
      const done = await Promise.race([fleet.child.exited, new Promise((r) => setTimeout(() => r(null), 15000))]);
      fleet.child.stdout.destroy();
      if (!done) fleet.child.kill('SIGKILL');
      else assert.equal(done.code, 0, 'Ctrl-C ends the demo with status 0');
      // Ctrl-C stops everything the demo started.
      const left = () => spawnSync('pgrep', ['-f', dir], { encoding: 'utf8' }).stdout.trim();
      await until('the fleet processes to end', () => left() === '', 10000).catch(() => {});
      assert.equal(left(), '', 'processes left running');
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
