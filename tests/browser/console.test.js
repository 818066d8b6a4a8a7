// The console page in a real browser, against the mock daemon: what an
// operator sees and does, without the device's processes.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startMock } from './mock-server.js';
import { launch, outPath, until } from './lib/browser.js';

const fast = { changedMs: 200, editModeMs: 300, noticeMs: 500 };

let browser;
let skip = false;

before(async () => {
  const r = await launch();
  if (r.skip) skip = r.skip;
  else browser = r.browser;
});
after(async () => {
  if (browser) await browser.close();
});

// A fresh mock daemon and page for one test; closes both afterwards.
async function withConsole(t, opts, fn, { width = 1280, height = 900, query = '' } = {}) {
  if (skip) {
    t.skip(skip);
    return;
  }
  const mock = await startMock({ ...fast, ...opts });
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  try {
    await page.goto(mock.url + query);
    await fn(page, mock);
    assert.deepEqual(errors, [], 'no script errors on the page');
  } catch (e) {
    await page.screenshot({ path: outPath(`failed-${t.name.replace(/\W+/g, '-')}.png`), fullPage: true }).catch(() => {});
    throw e;
  } finally {
    await context.close();
    await mock.close();
  }
}

async function login(page, user = 'admin', password = 'admin-pw') {
  await page.fill('#login-user', user);
  await page.fill('#login-password', password);
  await page.click('#login-submit');
  await page.waitForSelector('#conn[data-state="live"]');
}

const rowNames = (page) => page.$$eval('#log > li:not([hidden]) .ev-name', (els) => els.map((e) => e.textContent));
const ev = (name, type = 4001, info = []) => ({ info, name, type });
// What the page asks by itself after login: the host name and the tiles' state.
const ASKED_BY_THE_PAGE = ['configuration.get', 'configuration.is_changed', 'configuration.edit_mode.is_available'];
const answers = (page) => page.$$eval('#answers li', (els) => els.map((e) => ({ text: e.textContent, error: e.classList.contains('error') })));

describe('console page', () => {
  test('login by keyboard: a wrong password is refused with the API message, the right one fills the tiles', (t) =>
    withConsole(t, {}, async (page, mock) => {
      // The user field has the focus; Tab and Enter are all it takes.
      await page.keyboard.type('admin');
      await page.keyboard.press('Tab');
      await page.keyboard.type('nope');
      await page.keyboard.press('Enter');
      await until('the refusal', async () => (await page.textContent('#login-message')).includes('wrong user name or password'));
      assert.equal(await page.isVisible('#app'), false);
      assert.equal(await page.getAttribute('#conn', 'data-state'), 'logged-out');

      await page.fill('#login-password', 'admin-pw');
      await page.press('#login-password', 'Enter');
      await page.waitForSelector('#conn[data-state="live"]');
      assert.match(await page.textContent('#who-name'), /admin \(session \d+\)/);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'state-heading');
      const logins = mock.requests.filter((r) => r.method === 'session.login');
      assert.deepEqual(logins.map((r) => r.args), [
        { username: 'admin', password: 'nope' },
        { username: 'admin', password: 'admin-pw' },
      ]);
      const sub = mock.requests.find((r) => r.method === 'subscribe');
      const [sid] = mock.model.sessions.keys();
      assert.deepEqual(sub, { method: 'subscribe', sub_id: 1, args: { user: { sid } } });

      await until('both poller tiles', async () =>
        (await page.getAttribute('#tile-changed', 'data-tone')) !== 'unknown' &&
        (await page.getAttribute('#tile-edit', 'data-tone')) !== 'unknown');
      assert.equal(await page.textContent('#tile-changed .tile-value'), 'Unchanged');
      assert.equal(await page.textContent('#tile-edit .tile-value'), 'Available');
    }));

  test('the log is newest first, expands to JSON, filters by type or name, pauses without loss and clears', (t) =>
    withConsole(t, { changedMs: 60000, editModeMs: 60000 }, async (page, mock) => {
      await login(page);
      mock.emit(ev('ALARM_ONE', 4001, [{ id: 'AP-1', key: 'access-points' }]));
      mock.emit(ev('CFGMGR_CONFIG_APPLIED', 4852, [{ data: { state: 'commit' }, key: 'configuration' }]));
      mock.emit(ev('ALARM_THREE', 4003));
      await until('three rows', async () => (await rowNames(page)).length === 3);
      assert.deepEqual(await rowNames(page), ['ALARM_THREE', 'CFGMGR_CONFIG_APPLIED', 'ALARM_ONE']);
      assert.equal(await page.textContent('#log > li:nth-child(3) .ev-summary'), 'access-points: id="AP-1"');
      assert.match(await page.textContent('#log > li:nth-child(3) .ev-time'), /^\d\d:\d\d:\d\d\.\d{3}$/);

      // Expanding by keyboard shows the event's JSON.
      await page.focus('#log > li:nth-child(3) summary');
      await page.keyboard.press('Enter');
      const json = JSON.parse(await page.textContent('#log > li:nth-child(3) pre'));
      assert.deepEqual(json, ev('ALARM_ONE', 4001, [{ id: 'AP-1', key: 'access-points' }]));

      await page.fill('#log-filter', '4852');
      assert.deepEqual(await rowNames(page), ['CFGMGR_CONFIG_APPLIED']);
      await page.fill('#log-filter', 'alarm_');
      assert.deepEqual(await rowNames(page), ['ALARM_THREE', 'ALARM_ONE']);
      // New rows obey the filter too.
      mock.emit(ev('CFGMGR_CONFIG_CONFIRM', 4860));
      await until('the status line', async () => (await page.textContent('#log-status')).startsWith('4 events'));
      assert.deepEqual(await rowNames(page), ['ALARM_THREE', 'ALARM_ONE']);
      await page.fill('#log-filter', '');

      await page.click('#log-pause');
      assert.equal(await page.getAttribute('#log-pause', 'aria-pressed'), 'true');
      for (let i = 0; i < 5; i++) mock.emit(ev(`ALARM_P${i}`));
      await until('five waiting', async () => (await page.textContent('#log-pause')) === 'Resume (5)');
      assert.equal((await rowNames(page)).length, 4);
      await page.click('#log-pause');
      const names = await rowNames(page);
      assert.deepEqual(names.slice(0, 6), ['ALARM_P4', 'ALARM_P3', 'ALARM_P2', 'ALARM_P1', 'ALARM_P0', 'CFGMGR_CONFIG_CONFIRM']);
      assert.equal(names.length, 9);

      await page.click('#log-clear');
      assert.deepEqual(await rowNames(page), []);
      mock.emit(ev('ALARM_AFTER'));
      await until('a row after clearing', async () => (await rowNames(page)).length === 1);
    }));

  test('the log keeps only the newest entries up to its cap', (t) =>
    withConsole(t, { changedMs: 60000, editModeMs: 60000 }, async (page, mock) => {
      await login(page);
      for (let i = 1; i <= 12; i++) mock.emit(ev(`ALARM_${i}`));
      await until('the last row', async () => (await rowNames(page))[0] === 'ALARM_12');
      assert.deepEqual(await rowNames(page), ['ALARM_12', 'ALARM_11', 'ALARM_10', 'ALARM_9', 'ALARM_8']);
      assert.match(await page.textContent('#log-status'), /7 older dropped \(keeps the newest 5\)/);
    }, { query: '?cap=5' }));

  test('actions send their requests, show the answers and show API errors', (t) =>
    withConsole(t, {}, async (page, mock) => {
      await login(page);
      await page.click('#commit-form button[type=submit]');
      await until('the refusal', async () => (await answers(page)).length === 1);
      let a = await answers(page);
      assert.equal(a[0].error, true);
      assert.match(a[0].text, /commit: enter edit mode first \(code 403\)/);

      await page.click('#edit-enter');
      await page.fill('#set-path', '/system/hostname');
      await page.fill('#set-value', '"gw-1"');
      await page.click('#set-form button');
      await until('the changed tile', async () => (await page.textContent('#tile-changed .tile-value')) === 'Changed');
      await until('the edit tile', async () => (await page.textContent('#tile-edit .tile-value')) === 'Locked');
      assert.equal(await page.textContent('#tile-edit .tile-detail'), 'by you (this session)');

      await page.fill('#commit-timeout', '60');
      await page.click('#commit-form button[type=submit]');
      await until('the commit event', async () => (await rowNames(page)).includes('CFGMGR_CONFIG_APPLIED'));
      assert.equal(await page.textContent('#tile-cfgmgr .tile-value'), 'commit');
      await until('the changed tile', async () => (await page.textContent('#tile-changed .tile-value')) === 'Unchanged');
      await page.click('[data-action="rollback"]');
      await until('the rollback tile', async () => (await page.textContent('#tile-cfgmgr .tile-value')) === 'rollback');

      const sent = mock.requests.filter((r) => !['session.login', 'subscribe', ...ASKED_BY_THE_PAGE].includes(r.method));
      assert.deepEqual(sent, [
        { method: 'configuration.commit', args: {} },
        { method: 'configuration.edit_mode.enter', args: {} },
        { method: 'configuration.set', args: { path: '/system/hostname', value: 'gw-1' } },
        { method: 'configuration.commit', args: { confirm_timeout: 60 } },
        { method: 'configuration.rollback', args: {} },
      ]);
      a = await answers(page);
      assert.equal(a.filter((x) => x.error).length, 1);

      // The raw box: refuses what is not a request, shows answers and errors.
      await page.fill('#raw-text', '{"method":');
      await page.click('#raw-form button');
      assert.match(await page.textContent('#raw-answer'), /^Not sent: not valid JSON/);
      await page.fill('#raw-text', '{"method":"configuration.is_changed"}');
      await page.click('#raw-form button');
      await until('the raw answer', async () => (await page.textContent('#raw-answer')).includes('is_changed'));
      assert.deepEqual(JSON.parse(await page.textContent('#raw-answer')), { data: { is_changed: false } });
      assert.equal(await page.getAttribute('#raw-answer', 'class'), 'raw-answer');
      await page.fill('#raw-text', '{"method":"no.such.method"}');
      await page.click('#raw-form button');
      await until('the raw error', async () => (await page.getAttribute('#raw-answer', 'class')) === 'raw-answer error');
      assert.match(await page.textContent('#raw-answer'), /unknown method/);
    }));

  test('a scheduled reload shows a countdown banner that turns overdue', (t) =>
    // No periodic notice: it would replace the overdue one the test sends
    // before a slow page is looked at.
    withConsole(t, { noticeMs: 600000 }, async (page, mock) => {
      await login(page);
      assert.equal(await page.isVisible('#reload-banner'), false);
      await page.fill('#reload-delay', '30');
      await page.click('#reload-form button');
      await page.waitForSelector('#reload-banner:not([hidden])');
      assert.match(await page.textContent('#reload-text'), /^System reload in (30|29|28) s$/);
      assert.equal(await page.getAttribute('#reload-banner', 'data-overdue'), 'false');
      mock.emit({ info: [{ data: { time_before_reload: -12 }, key: 'system-reload' }], name: 'ALARM_ENVMON_SHUTDOWN_TIMER', type: 90 });
      await until('overdue', async () => (await page.getAttribute('#reload-banner', 'data-overdue')) === 'true');
      assert.match(await page.textContent('#reload-text'), /^System reload overdue by 1[23] s$/);
    }));

  test('a lost connection shows "reconnecting", then logs in and subscribes again', (t) =>
    withConsole(t, { changedMs: 60000, editModeMs: 60000 }, async (page, mock) => {
      await login(page);
      mock.emit(ev('ALARM_BEFORE'));
      await until('the first row', async () => (await rowNames(page)).length === 1);
      const restarted = mock.restart(1500);
      await page.waitForSelector('#conn[data-state="reconnecting"]');
      assert.match(await page.textContent('#conn'), /^Reconnecting…/);
      // The console stays on screen while it reconnects; its log is kept.
      assert.equal(await page.isVisible('#app'), true);
      assert.equal(await page.isDisabled('#edit-enter'), true);
      await restarted;
      await page.waitForSelector('#conn[data-state="live"]', { timeout: 10000 });
      assert.equal(await page.textContent('#conn'), 'Live (reconnected)');
      const methods = mock.requests.map((r) => r.method).filter((m) => !ASKED_BY_THE_PAGE.includes(m));
      assert.deepEqual(methods, ['session.login', 'subscribe', 'session.login', 'subscribe']);
      mock.emit(ev('ALARM_AFTER'));
      await until('the new row', async () => (await rowNames(page))[0] === 'ALARM_AFTER');
      assert.deepEqual(await rowNames(page), ['ALARM_AFTER', 'ALARM_BEFORE']);
    }));

  test('a ?ws= endpoint on another origin is ignored: the password stays with this daemon', (t) =>
    withConsole(t, {}, async (page, mock) => {
      await login(page);
      assert.equal(mock.requests.filter((r) => r.method === 'session.login').length, 1);
    }, { query: '?ws=ws://127.0.0.2:9/ws' }));

  test('device text is shown as text, never as markup', (t) =>
    withConsole(t, { changedMs: 60000, editModeMs: 60000 }, async (page, mock) => {
      await login(page);
      const evil = '<img src=x onerror="window.__pwned=1">';
      mock.emit(ev(evil, evil, [{ data: { message: evil }, key: evil }]));
      await until('the row', async () => (await rowNames(page)).length === 1);
      assert.deepEqual(await rowNames(page), [evil]);
      assert.equal(await page.$$eval('#log img', (els) => els.length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    }));

  for (const [width, height] of [
    [360, 740],
    [1440, 900],
  ]) {
    test(`readable at ${width} px: nothing scrolls sideways`, (t) =>
      withConsole(t, {}, async (page, mock) => {
        await login(page);
        mock.emit(ev('ALARM_WITH_A_VERY_LONG_NAME_THAT_MUST_WRAP_SOMEWHERE_ON_A_PHONE', 4294967295, [
          { data: { message: 'x'.repeat(300) }, key: 'ap-troubleshooting' },
        ]));
        await until('rows', async () => (await rowNames(page)).length >= 1);
        await page.click('#log > li:first-child summary');
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`);
        await page.screenshot({ path: outPath(`console-mock-${width}.png`), fullPage: true });
      }, { width, height }));
  }
  test('the tiles are filled right after login, before the first poll results', (t) =>
    withConsole(t, { changedMs: 60000, editModeMs: 60000 }, async (page) => {
      await login(page);
      await until('the tiles', async () =>
        (await page.textContent('#tile-changed .tile-value')) === 'Unchanged' &&
        (await page.textContent('#tile-edit .tile-value')) === 'Available', 3000);
      assert.equal(await page.textContent('#tile-edit .tile-detail'), 'nobody holds it');
    }));

  test('each check box sits just before its own words', (t) =>
    withConsole(t, {}, async (page) => {
      await login(page);
      for (const id of ['edit-take-over', 'log-polls']) {
        const gap = await page.$eval(`#${id}`, (box) => {
          const words = document.createRange();
          words.selectNodeContents(box.parentElement);
          words.setStartAfter(box);
          const b = box.getBoundingClientRect();
          const w = words.getBoundingClientRect();
          return { width: b.width, gap: w.left - b.right, dy: Math.abs((w.top + w.bottom) / 2 - (b.top + b.bottom) / 2) };
        });
        assert.ok(gap.width < 30, `#${id} is ${gap.width} px wide`);
        assert.ok(gap.gap >= 0 && gap.gap < 20, `#${id} is ${gap.gap} px from its words`);
        assert.ok(gap.dy < 10, `#${id} is ${gap.dy} px off its words' line`);
      }
    }));

  test('"Log out" is hidden on the login page and shown while logged in', (t) =>
    withConsole(t, {}, async (page) => {
      assert.equal(await page.isVisible('#logout'), false);
      assert.equal(await page.isVisible('#who'), false);
      await login(page);
      assert.equal(await page.isVisible('#logout'), true);
      await page.click('#logout');
      await page.waitForSelector('#conn[data-state="logged-out"]');
      assert.equal(await page.isVisible('#logout'), false);
    }));

  test('poll results fill the tiles but stay out of the log until the toggle shows them', (t) =>
    withConsole(t, {}, async (page, mock) => {
      await login(page);
      await until('the tiles', async () =>
        (await page.textContent('#tile-changed .tile-value')) !== 'Unknown' &&
        (await page.textContent('#tile-edit .tile-value')) !== 'Unknown');
      await until('hidden poll results counted', async () => /poll results not logged/.test(await page.textContent('#log-status')));
      mock.emit(ev('ALARM_WLC_AP_DOWN', 1001, [{ id: 'ap-1', key: 'access-points' }]));
      await until('the alarm row', async () => (await rowNames(page)).length === 1);
      assert.deepEqual(await rowNames(page), ['ALARM_WLC_AP_DOWN']);

      await page.check('#log-polls');
      await until('a logged poll result', async () => {
        const names = await rowNames(page);
        return names.includes('is_changed') || names.includes('is_edit_mode_available');
      });
      await page.uncheck('#log-polls');
      const logged = (await rowNames(page)).length;
      await new Promise((r) => setTimeout(r, 700)); // a few more poll rounds (200/300 ms)
      assert.equal((await rowNames(page)).length, logged, 'no poll rows once the toggle is off');
    }));

  test('alarm rows are coloured by severity and long names break only after "_"', (t) =>
    withConsole(t, { changedMs: 60000, editModeMs: 60000 }, async (page, mock) => {
      await login(page);
      const cases = [
        ['ALARM_WLC_AP_DOWN', 'bad'],
        ['ALARM_WLC_AP_CLIENT_DISASSOCIATED', 'bad'],
        ['ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD_ERROR', 'bad'],
        ['ALARM_ENVMON_SHUTDOWN_TIMER', 'bad'],
        ['ALARM_WLC_AP_UP', 'good'],
        ['ALARM_WLC_AP_CLIENT_ASSOCIATED', 'good'],
        ['ALARM_WLC_TRAFFIC_DUMP_SUCCESS', 'good'],
        ['ALARM_WLC_TRAFFIC_DUMP_STARTED', 'neutral'],
        ['ALARM_WLC_AP_CHANNEL_CHANGED_ON_EVERY_RADIO_OF_THE_ACCESS_POINT_GROUP_EAST', 'neutral'],
      ];
      for (const [name] of cases) mock.emit(ev(name, 1000));
      await until('every row', async () => (await rowNames(page)).length === cases.length);
      const rows = await page.$$eval('#log > li', (els) =>
        els.map((li) => ({
          name: li.querySelector('.ev-name').textContent,
          severity: li.dataset.severity,
          border: getComputedStyle(li).borderLeftColor,
        })));
      const colour = { bad: 'rgb(179, 38, 30)', good: 'rgb(26, 127, 55)' };
      for (const [name, severity] of cases) {
        const row = rows.find((r) => r.name === name);
        assert.equal(row.severity, severity, name);
        if (colour[severity]) assert.equal(row.border, colour[severity], name);
        else assert.equal(row.border, 'rgba(0, 0, 0, 0)', name);
      }
      // Each piece of a name ("WLC_", "TRAFFIC_", ...) stays on one line,
      // and the long name does wrap.
      for (const width of [360, 1280]) {
        await page.setViewportSize({ width, height: 900 });
        const lines = await page.$$eval('#log .ev-name', (els) =>
          els.map((el) => {
            const tops = new Set();
            let split = [];
            for (const node of el.childNodes) {
              if (node.nodeType !== Node.TEXT_NODE) continue;
              const range = document.createRange();
              range.selectNodeContents(node);
              const rects = [...range.getClientRects()].filter((r) => r.width > 0);
              if (rects.length > 1) split.push(node.textContent);
              for (const r of rects) tops.add(Math.round(r.top));
            }
            return { name: el.textContent, split, lines: tops.size };
          }));
        for (const l of lines) assert.deepEqual(l.split, [], `${l.name} at ${width} px breaks inside a word`);
        const long = lines.find((l) => l.name.startsWith('ALARM_WLC_AP_CHANNEL_CHANGED_ON'));
        assert.ok(long.lines > 1, `the long name wraps at ${width} px`);
      }
    }));

  test('the edit tile says "you" while this session holds the lock, and not after a take-over', (t) =>
    withConsole(t, {}, async (page, mock) => {
      await login(page);
      await page.click('#edit-enter');
      await until('the lock', async () => (await page.textContent('#tile-edit .tile-detail')) === 'by you (this session)');
      // A poll result naming this user keeps "you"; one round is 300 ms.
      const before = mock.requests.length;
      await new Promise((r) => setTimeout(r, 700));
      assert.ok(mock.requests.length >= before);
      assert.equal(await page.textContent('#tile-edit .tile-detail'), 'by you (this session)');
      // Another session of the same user takes the lock over.
      mock.model.lock = { sid: 999, user: 'admin' };
      mock.emit({
        info: [{ data: { message: 'your edit lock was taken over' }, key: 'edit-mode' }],
        name: 'EDIT_LOCK_TAKEN_OVER',
        sid: 100,
        type: 'MGR_API_NOTICE',
      });
      await until('another session', async () => (await page.textContent('#tile-edit .tile-detail')) === 'by admin (another session)');
      assert.equal(await page.getAttribute('#tile-edit', 'data-tone'), 'warn');
    }));

  test('the header names the device by its host name and follows a commit', (t) =>
    withConsole(t, { changedMs: 60000, editModeMs: 60000 }, async (page, mock) => {
      assert.equal(await page.isVisible('#device'), false);
      await login(page);
      await until('the host name', async () => (await page.textContent('#device-name')) === 'device');
      assert.equal(await page.isVisible('#device'), true);
      assert.match(await page.title(), /^device · Device console$/);
      mock.model.values['/system/hostname'] = 'gw-9';
      mock.emit({ info: [{ data: { state: 'commit' }, key: 'configuration' }], name: 'CFGMGR_CONFIG_APPLIED', type: 4852 });
      await until('the new host name', async () => (await page.textContent('#device-name')) === 'gw-9');
      await page.click('#logout');
      await page.waitForSelector('#conn[data-state="logged-out"]');
      assert.equal(await page.isVisible('#device'), false);
    }));
});
