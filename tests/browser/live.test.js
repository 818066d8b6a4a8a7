// The console against the real processes: webconfigd with the plug-in and
// mgrapi-sim on a temporary device root, driven through Debian's chromium.
//
// Binaries come from $CP_BUILD_DIR (default: the repository's build/):
// bin/webconfigd, lib/libconfig-plugin.so, bin/mgrapi-sim, and bin/webcfg
// (the command-line client, for the peer directory and for publishing an
// alarm). The test skips, saying what is missing, until they are built.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, outPath, until } from './lib/browser.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const buildDir = path.resolve(process.env.CP_BUILD_DIR || path.join(repo, 'build'));
const bin = {
  webconfigd: path.join(buildDir, 'bin/webconfigd'),
  plugin: path.join(buildDir, 'lib/libconfig-plugin.so'),
  sim: path.join(buildDir, 'bin/mgrapi-sim'),
  webcfg: path.join(buildDir, 'bin/webcfg'),
};
const WEB = path.join(repo, 'web');
const USER = 'admin';
const PASSWORD = 'browser-test-password';

function missingBinaries() {
  return ['webconfigd', 'plugin', 'sim'].filter((k) => !fs.existsSync(bin[k])).map((k) => bin[k]);
}

// The peers the processes of this test use, in the directory's format; only
// used when webcfg (which writes the full built-in directory) is not built.
const MINIMAL_PEERS = [
  '29:0:apmgr:true:/var/sockets/vorn_apmgr.sock',
  '58:6:cli:true:/var/sockets/vorn_cli.sock',
  '59:8:mgrapi:true:/var/sockets/vorn_mgrapi.sock',
  '60:91:webs:true:/var/sockets/vorn_webs.sock',
].join('\n');

function makeRoot() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'console-live-'));
  for (const d of ['var/sockets', 'var/lib/vorn', 'var/lib/mgrapi-sim']) fs.mkdirSync(path.join(root, d), { recursive: true });
  const env = { ...process.env, CONFIG_PLUGIN_ROOT: root };
  const peers = path.join(root, 'var/lib/vorn/peers');
  if (fs.existsSync(bin.webcfg)) {
    const r = spawnSync(bin.webcfg, ['peers', 'generate', peers], { env, encoding: 'utf8' });
    assert.equal(r.status, 0, `webcfg peers generate: ${r.stderr}`);
  } else {
    fs.writeFileSync(peers, `${MINIMAL_PEERS}\n`);
  }
  const add = spawnSync(bin.sim, ['--root', root, '--add-user', USER], { env, input: `${PASSWORD}\n`, encoding: 'utf8' });
  assert.equal(add.status, 0, `mgrapi-sim --add-user: ${add.stderr}`);
  return { root, env };
}

// A child process whose output goes to a file in the output folder.
function start(name, file, args, env) {
  const out = fs.openSync(outPath(`${name}.log`), 'a');
  const child = spawn(file, args, { env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

async function stop(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill(signal);
  const done = await Promise.race([child.exited, new Promise((r) => setTimeout(() => r(null), 5000))]);
  if (!done) {
    child.kill('SIGKILL');
    await child.exited;
  }
}

function readReady(file) {
  try {
    const m = fs.readFileSync(file, 'utf8').match(/^http=(\d+)$/m);
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

// Starts webconfigd on `port` (0: any) and waits until it serves; returns
// {child, port}. A restart on a fixed port retries while the port is busy.
async function startDaemon(root, env, port = 0) {
  const ready = path.join(root, 'webconfigd.ready');
  const args = ['--plugin', bin.plugin, '--www', WEB, '--http', `127.0.0.1:${port}`, '--ready-file', ready, '--ws-idle-timeout', '10'];
  const end = Date.now() + 15000;
  for (;;) {
    fs.rmSync(ready, { force: true });
    const child = start('webconfigd', bin.webconfigd, args, env);
    const result = await Promise.race([
      until('webconfigd ready file', () => readReady(ready), 10000).then((p) => ({ port: p })),
      child.exited.then((e) => ({ exited: e })),
    ]).catch((e) => ({ error: e }));
    if (result.port) return { child, port: result.port };
    await stop(child);
    if (Date.now() > end || !result.exited) {
      throw new Error(`webconfigd did not start (${result.error ? result.error.message : JSON.stringify(result.exited)}); see ${outPath('webconfigd.log')}`);
    }
    await new Promise((r) => setTimeout(r, 300)); // the port may still be held
  }
}

// Publishes an alarm as a device process would. With webcfg: an alarm record
// on the IPC bus to peer 60 (the plug-in's bridge); without it, the event
// text straight onto the plug-in's alarm socket.
async function publishAlarm(t, root, env, apId) {
  if (fs.existsSync(bin.webcfg)) {
    const r = spawnSync(bin.webcfg, ['bus', 'alarm', 'ALARM_WLC_AP_DOWN', '--ap', apId], { env, encoding: 'utf8' });
    assert.equal(r.status, 0, `webcfg bus alarm: ${r.stdout}${r.stderr}`);
    return 'ALARM_WLC_AP_DOWN';
  }
  t.diagnostic(`${bin.webcfg} is not built: publishing on the alarm socket directly`);
  const text = JSON.stringify({ info: [{ id: apId, key: 'access-points' }], name: 'ALARM_WLC_AP_DOWN', type: 1001 });
  await new Promise((resolve, reject) => {
    const s = net.createConnection(path.join(root, 'var/sockets/vorn_webs_alarm.sock'));
    s.once('error', reject);
    s.once('connect', () => s.end(`${text}\0`, resolve));
  });
  return 'ALARM_WLC_AP_DOWN';
}

const tile = (page, id) => page.textContent(`#${id} .tile-value`);
const topSeq = (page) => page.$eval('#log > li:first-child', (li) => Number(li.dataset.seq)).catch(() => 0);

test('the console shows the live device through webconfigd and the simulator', async (t) => {
  const missing = missingBinaries();
  if (missing.length) {
    t.skip(`not built yet: ${missing.join(', ')} (build with scripts/build.sh, or set CP_BUILD_DIR)`);
    return;
  }
  const launched = await launch();
  if (launched.skip) {
    t.skip(launched.skip);
    return;
  }
  const { browser } = launched;
  const { root, env } = makeRoot();
  let sim;
  let daemon;
  let page;
  try {
    sim = start('mgrapi-sim', bin.sim, ['--root', root], env);
    await until('the simulator socket', () => fs.existsSync(path.join(root, 'var/sockets/mgr_api.sock')), 10000);
    daemon = await startDaemon(root, env);
    const url = `http://127.0.0.1:${daemon.port}/`;

    const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
    page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    const cspViolations = [];
    page.on('console', (m) => {
      if (/Content Security Policy/i.test(m.text())) cspViolations.push(m.text());
    });
    await page.goto(url);

    // The steps build on each other: after a failed one the rest are skipped.
    let failed = false;
    const step = (name, fn) =>
      t.test(name, async (st) => {
        if (failed) {
          st.skip('an earlier step failed');
          return;
        }
        try {
          await fn(st);
        } catch (e) {
          failed = true;
          throw e;
        }
      });

    await step('a wrong password is refused, the right one logs in', async () => {
      await page.fill('#login-user', USER);
      await page.fill('#login-password', 'not-the-password');
      await page.click('#login-submit');
      await until('the refusal', async () => (await page.textContent('#login-message')).includes('Login failed'));
      assert.match(await page.textContent('#login-message'), /code 401/);
      await page.fill('#login-password', PASSWORD);
      await page.click('#login-submit');
      await page.waitForSelector('#conn[data-state="live"]', { timeout: 10000 });
    });

    await step("a page of another origin cannot open the console's WebSocket", async () => {
      // Another site the operator has open: a page on a second origin that
      // tries the daemon's /ws from the operator's browser.
      const foreign = http.createServer((req, res) => {
        res.setHeader('Content-Type', 'text/html; charset=utf-8');
        res.end('<!doctype html><title>elsewhere</title><p>elsewhere</p>');
      });
      await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
      try {
        const other = await context.newPage();
        await other.goto(`http://127.0.0.1:${foreign.address().port}/`);
        const outcome = await other.evaluate((wsUrl) => new Promise((resolve) => {
          const ws = new WebSocket(wsUrl);
          ws.onopen = () => {
            ws.send(JSON.stringify({ method: 'session.login', args: { username: 'admin', password: 'x' } }));
            resolve('open');
          };
          ws.onerror = () => resolve('error');
          ws.onclose = (e) => resolve(`closed ${e.code}`);
        }), `ws://127.0.0.1:${daemon.port}/ws`);
        assert.notEqual(outcome, 'open', 'the foreign page got a WebSocket to the console');
        await other.close();
      } finally {
        foreign.close();
      }
      // The console itself is still live, and loaded without a policy violation.
      assert.equal(await page.getAttribute('#conn', 'data-state'), 'live');
      assert.deepEqual(cspViolations, []);
    });

    await step('the state tiles fill from the pollers within their intervals', async () => {
      const t0 = Date.now();
      // Every 2 s and every 5 s, plus the time a cycle takes.
      await until('the configuration tile', async () => (await tile(page, 'tile-changed')) !== 'Unknown', 4000);
      await until('the edit-mode tile', async () => (await tile(page, 'tile-edit')) !== 'Unknown', 7000 - (Date.now() - t0));
      assert.equal(await tile(page, 'tile-changed'), 'Unchanged');
      assert.equal(await tile(page, 'tile-edit'), 'Available');
    });

    await step('a commit shows its event and turns the configuration tile back', async () => {
      await page.click('#edit-enter');
      await page.fill('#set-path', '/system/hostname');
      await page.fill('#set-value', '"browser-test"');
      await page.click('#set-form button');
      await until('"Changed"', async () => (await tile(page, 'tile-changed')) === 'Changed', 5000);
      await page.click('#commit-form button[type=submit]');
      await until('the commit event', async () =>
        (await page.$$eval('#log .ev-name', (els) => els.map((e) => e.textContent))).includes('CFGMGR_CONFIG_APPLIED'), 5000);
      assert.equal(await tile(page, 'tile-cfgmgr'), 'commit');
      // The header follows the running host name; the lock tile knows it is ours.
      await until('the host name in the header', async () => (await page.textContent('#device-name')) === 'browser-test', 5000);
      assert.equal(await page.textContent('#tile-edit .tile-detail'), 'by you (this session)');
      await until('"Unchanged"', async () => (await tile(page, 'tile-changed')) === 'Unchanged', 5000);
      const errors = await page.$$eval('#answers li.error', (els) => els.map((e) => e.textContent));
      assert.deepEqual(errors, []);
    });

    await step('a second console is refused the lock, takes it over, and the first one says it lost it', async () => {
      const other = await context.newPage();
      try {
        await other.goto(url);
        await other.fill('#login-user', USER);
        await other.fill('#login-password', PASSWORD);
        await other.click('#login-submit');
        await other.waitForSelector('#conn[data-state="live"]', { timeout: 10000 });
        await other.click('#edit-enter');
        await other.waitForSelector('#edit-hint:not([hidden])', { timeout: 5000 });
        await until('the holder named', async () => (await other.textContent('#edit-hint')).startsWith(`${USER} (you, in another session) holds the edit lock.`), 5000);
        assert.equal(await other.textContent('#tile-edit .tile-detail'), `by ${USER} (another session)`);
        await other.check('#edit-take-over');
        await other.click('#edit-enter');
        await until('the second console holds it', async () => (await other.textContent('#tile-edit .tile-detail')) === 'by you (this session)', 5000);
      } finally {
        await other.close();
      }
      // The management service's notice reaches the first console's session.
      await page.waitForSelector('#lock-notice:not([hidden])', { timeout: 5000 });
      assert.match(await page.textContent('#lock-notice-text'), /^You no longer hold the edit lock: another session took it over at /);
      assert.notEqual(await page.textContent('#tile-edit .tile-detail'), 'by you (this session)');
    });

    await step('a reload 30 s out shows the countdown banner', async () => {
      await page.fill('#reload-delay', '30');
      await page.click('#reload-form button');
      await page.waitForSelector('#reload-banner:not([hidden])', { timeout: 5000 });
      const m = (await page.textContent('#reload-text')).match(/^System reload in (\d+) s$/);
      assert.ok(m, `banner text: ${await page.textContent('#reload-text')}`);
      assert.ok(Number(m[1]) >= 20 && Number(m[1]) <= 30, `seconds left: ${m[1]}`);
      // The simulator answers with the moment: shown as a local time.
      await until('the answer', async () =>
        (await page.$$eval('#answers li', (lis) => lis.map((li) => li.textContent))).some((a) => /^\S+ schedule reload in 30 s: reload at \d\d:\d\d:\d\d \(in [1-3]?\d s\)$/.test(a)), 5000);
      // The plug-in's own countdown notice follows within its 10 s period.
      await until('a reload notice', async () =>
        (await page.$$eval('#log .ev-summary', (els) => els.map((e) => e.textContent))).some((s) =>
          /^system-reload: time_before_reload=[1-5]?\d$/.test(s)), 12000);
    });

    await step('an alarm published with the CLI appears in the log, the chart and the access-point view', async (st) => {
      const apId = `AP-BROWSER-${process.pid}`;
      const name = await publishAlarm(st, root, env, apId);
      await until('the alarm row', async () =>
        (await page.$$eval('#log > li', (lis) => lis.map((li) => li.textContent))).some((s) => s.includes(name) && s.includes(apId)), 5000);
      const card = `#ap-list .ap[data-ap="${apId}"]`;
      await page.waitForSelector(card, { timeout: 5000 });
      assert.equal(await page.getAttribute(card, 'data-state'), 'down');
      // The chart's bar of this minute counts it with the bad ones.
      await until('a bad event in the chart', () =>
        page.$$eval('#rate-chart .seg-bad', (rects) => rects.reduce((n, r) => n + Number(r.dataset.count), 0) >= 1), 3000);
      if (fs.existsSync(bin.webcfg)) {
        const r = spawnSync(bin.webcfg, ['bus', 'alarm', 'ALARM_WLC_AP_CLIENT_ASSOCIATED', '--ap', apId, '--text', '{"client_mac":"02:00:5e:00:00:01"}'], { env, encoding: 'utf8' });
        assert.equal(r.status, 0, `webcfg bus alarm: ${r.stdout}${r.stderr}`);
        await until('the client on its AP', async () =>
          (await page.$$eval(`${card} .clients li`, (lis) => lis.map((li) => li.textContent))).includes('02:00:5e:00:00:01'), 5000);
        assert.equal(await page.getAttribute(card, 'data-state'), 'up');
      }
    });

    await step('a killed webconfigd: the page shows "reconnecting", then receives events again', async (st) => {
      const port = daemon.port;
      daemon.child.kill('SIGKILL');
      await daemon.child.exited;
      await page.waitForSelector('#conn[data-state="reconnecting"]', { timeout: 5000 });
      assert.match(await page.textContent('#conn'), /^Reconnecting…/);
      daemon = await startDaemon(root, env, port);
      await page.waitForSelector('#conn[data-state="live"]', { timeout: 15000 });
      assert.equal(await page.textContent('#conn'), 'Live (reconnected)');
      // Poll results are not logged: an alarm published now shows the
      // subscription is back.
      const seq = await topSeq(page);
      await publishAlarm(st, root, env, 'ap-after-reconnect');
      await until('an event after the reconnect', async () => (await topSeq(page)) > seq, 5000);
    });

    await step('a screenshot of the console is saved and shows log rows', async (st) => {
      const shot = outPath('console-live.png');
      fs.rmSync(shot, { force: true });
      await page.screenshot({ path: shot, fullPage: true });
      const bytes = fs.readFileSync(shot);
      assert.ok(bytes.length > 10000, `screenshot is ${bytes.length} bytes`);
      assert.equal(bytes.subarray(1, 4).toString(), 'PNG');
      const rows = await page.$$eval('#log > li:not([hidden])', (lis) => lis.length);
      assert.ok(rows >= 3, `the log has ${rows} rows`);
      st.diagnostic(`screenshot: ${shot}`);
    });

    assert.deepEqual(pageErrors, [], 'no script errors on the page');
  } catch (e) {
    if (page) await page.screenshot({ path: outPath('console-live-failed.png'), fullPage: true }).catch(() => {});
    throw e;
  } finally {
    await browser.close();
    if (daemon) await stop(daemon.child);
    await stop(sim);
    fs.rmSync(root, { recursive: true, force: true });
  }
});
