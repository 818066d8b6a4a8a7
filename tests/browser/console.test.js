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
async function withConsole(t, opts, fn, { width = 1280, height = 900, query = '', context: contextOptions = {} } = {}) {
  if (skip) {
    t.skip(skip);
    return;
  }
  const mock = await startMock({ ...fast, ...opts });
  const context = await browser.newContext({ viewport: { width, height }, ...contextOptions });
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
      assert.equal(await page.textContent('#who-name'), 'admin');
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

  test('device events of any shape are logged and leave the page working', (t) =>
    withConsole(t, { changedMs: 60000, editModeMs: 60000 }, async (page, mock) => {
      await login(page);
      // [name, type, info]: each once broke the page's script.
      const hostile = [
        ['HUGE_MOMENT', 4001, [{ data: { time_before_reload: 1e14 }, key: 'system-reload' }]],
        ['MANY_PIECES', 'T_'.repeat(200000), []],
        ['ALARM_WLC_AP_constructor', 1000, [{ id: 'ap-1', key: 'access-points' }]],
      ];
      for (const [name, type, info] of hostile) mock.emit(ev(name, type, info));
      // Nested deeper than JSON.stringify can write out: listed as unreadable.
      mock.emitText(`{"info":[{"data":{"x":${'['.repeat(200000)}${']'.repeat(200000)}},"key":"k"}],"name":"DEEP","type":1}`);
      mock.emit(ev('AFTERWARDS'));
      await until('every row', async () => (await rowNames(page)).length === hostile.length + 1);
      assert.deepEqual(await rowNames(page), ['AFTERWARDS', ...hostile.map(([name]) => name).reverse()]);
      await until('the AP card', async () => (await page.$$eval('#ap-list .ap-state', (els) => els.map((e) => e.textContent))).join() === 'unknown');
      assert.match((await answers(page))[0].text, /unreadable message: nested deeper than 64 levels/);
      assert.equal(await page.isHidden('#reload-banner'), true);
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
        // An access point and a client whose ids have nowhere to break.
        mock.emit({ info: [{ id: 'A'.repeat(120), key: 'access-points' }, { id: 'c'.repeat(120), key: 'clients' }], name: 'ALARM_WLC_AP_CLIENT_ASSOCIATED', type: 1010 });
        // A string type with nowhere to break either.
        mock.emit(ev('LONG_TYPE', 'T'.repeat(200)));
        await until('rows', async () => (await rowNames(page)).length >= 3);
        await page.waitForSelector('#ap-list .ap');
        await page.click('#log > li:nth-child(3) summary');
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
      // What a person reads: the host name and the user, no "Device device"
      // and no session number.
      const [sid] = mock.model.sessions.keys();
      const header = await page.innerText('header');
      assert.match(header, /device · Device console/);
      assert.doesNotMatch(header, /Device device|session|\d{3,}/i);
      assert.ok(!header.includes(String(sid)), header);
      mock.model.values['/system/hostname'] = 'gw-9';
      mock.emit({ info: [{ data: { state: 'commit' }, key: 'configuration' }], name: 'CFGMGR_CONFIG_APPLIED', type: 4852 });
      await until('the new host name', async () => (await page.textContent('#device-name')) === 'gw-9');
      await page.click('#logout');
      await page.waitForSelector('#conn[data-state="logged-out"]');
      assert.equal(await page.isVisible('#device'), false);
    }));
});

// ---- layout, times, locks and pictures ---------------------------------------

// Line breaks inside the text of `selector` that fall neither at a space nor
// between two pieces of text (the page puts each piece between <wbr>s):
// ["text@index", ...]. Only texts whose pieces all fit their column are given.
const badBreaks = (page, selector) =>
  page.$$eval(selector, (els) => {
    const out = [];
    for (const el of els) {
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const text = n.textContent;
        let lastTop = null;
        for (let i = 0; i < text.length; i++) {
          const r = document.createRange();
          r.setStart(n, i);
          r.setEnd(n, i + 1);
          const rect = [...r.getClientRects()].find((x) => x.width > 0);
          if (!rect) continue;
          const top = Math.round(rect.top);
          if (lastTop !== null && top > lastTop + 2 && text[i - 1] !== ' ' && text[i] !== ' ') out.push(`${text}@${i}`);
          lastTop = top;
        }
      }
    }
    return out;
  });
const lines = (page, selector) =>
  page.$eval(selector, (el) => {
    const r = document.createRange();
    r.selectNodeContents(el);
    return new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top))).size;
  });
const box = (page, selector) => page.$eval(selector, (el) => el.getBoundingClientRect().toJSON());
const apAlarm = (name, ap, client) => ({
  info: [...(ap === undefined ? [] : [{ id: ap, key: 'access-points' }]), ...(client === undefined ? [] : [{ id: client, key: 'clients' }])],
  name: `ALARM_WLC_AP_${name}`,
  type: 1000,
});
const tile = (page, id) => page.$eval(`#${id}`, (el) => ({
  value: el.querySelector('.tile-value').textContent,
  detail: el.querySelector('.tile-detail').textContent,
  tone: el.dataset.tone,
  stale: el.dataset.stale,
  age: el.querySelector('.tile-age').hidden ? null : el.querySelector('.tile-age').textContent,
}));

describe('console page: layout', () => {
  test('at 360 px the event log comes right after the tiles, before the pictures and every form', (t) =>
    withConsole(t, {}, async (page, mock) => {
      await login(page);
      // A long log scrolls within itself, so the forms below stay in reach.
      for (let i = 0; i < 60; i++) mock.emit(ev(`ALARM_${i}`));
      await until('the rows', async () => (await rowNames(page)).length === 60);
      const log = await page.$eval('#log', (el) => ({ height: el.clientHeight, content: el.scrollHeight }));
      assert.ok(log.content > log.height && log.height <= 0.7 * 740 + 1, JSON.stringify(log));
      const order = [];
      for (const sel of ['.state-section', '.log-section', '.pictures', '#actions-heading', '#set-form', '#raw-form']) {
        order.push([sel, (await box(page, sel)).top]);
      }
      const tops = order.map(([, top]) => top);
      assert.deepEqual(tops, [...tops].sort((a, b) => a - b), JSON.stringify(order));
      // The keyboard meets them in the same order.
      const seq = await page.$$eval('#log-filter, #edit-enter, #raw-text', (els) => els.map((e) => e.id));
      assert.deepEqual(seq, ['log-filter', 'edit-enter', 'raw-text']);
    }, { width: 360, height: 740 }));

  test('on a desktop the log stands beside the pictures and the actions', (t) =>
    withConsole(t, {}, async (page) => {
      await login(page);
      const log = await box(page, '.log-section');
      const pictures = await box(page, '.pictures');
      const actions = await box(page, '#actions-heading');
      assert.ok(pictures.right <= log.left && actions.right <= log.left, 'the log is on the right');
      assert.ok(Math.abs(log.top - pictures.top) < 5, 'the log starts level with the pictures');
    }, { width: 1440, height: 900 }));

  for (const width of [360, 1280]) {
    test(`at ${width} px each row's open/closed marker is inside its row, and types, names and values break between words`, (t) =>
      withConsole(t, { changedMs: 60000, editModeMs: 60000 }, async (page, mock) => {
        await login(page);
        mock.emit(ev('ALARM_LINK_STATE_CHANGED_ON_THE_UPLINK_PORT_OF_THE_EAST_WING', 4001, [{
          data: { mac: '02:00:5e:00:00:01', path: '/interfaces/ethernet-1/ipv4/address', peer: '10.20.30.40', since: '10:35:39.042' },
          key: 'link-state',
        }]));
        mock.emit({ info: [{ data: { message: 'taken' }, key: 'edit-mode' }], name: 'EDIT_LOCK_TAKEN_OVER', sid: 1, type: 'MGR_API_NOTICE' });
        mock.emit(apAlarm('CLIENT_ASSOCIATED', 'ap-building-7-floor-3-east-wing-corner-office', '02:00:5e:00:00:02'));
        await until('three rows', async () => (await rowNames(page)).length === 3);
        await page.fill('#set-path', '/interfaces/ethernet-1/ipv4/address');
        await page.fill('#set-value', '"10.20.30.40"');
        await page.click('#set-form button');
        await until('the answer', async () => (await answers(page)).length === 1);

        // The marker is laid out in the row's first column, not hung outside it.
        const rows = await page.$$eval('#log > li', (lis) => lis.map((li) => {
          const summary = li.querySelector('summary');
          const marker = getComputedStyle(summary, '::before');
          const l = li.getBoundingClientRect();
          const s = summary.getBoundingClientRect();
          const first = summary.querySelector('.ev-time').getBoundingClientRect();
          return { position: marker.position, content: marker.content, inside: s.left >= l.left && s.right <= l.right, room: first.left - l.left };
        }));
        for (const r of rows) {
          assert.deepEqual([r.position, r.content, r.inside], ['static', '"▸"', true]);
          assert.ok(r.room >= 14, `the first column starts ${r.room} px into the row, leaving no room for the marker`);
        }
        const long = '#log > li:nth-child(3)';
        assert.ok((await lines(page, `${long} .ev-summary`)) > 1, 'the long summary wraps');
        for (const sel of ['#log .ev-type', '#log .ev-name', '#log .ev-summary', '#answers li', '#ap-list .ap', '.tile-detail']) {
          assert.deepEqual(await badBreaks(page, sel), [], `${sel} at ${width} px`);
        }
        await page.screenshot({ path: outPath(`console-breaks-${width}.png`), fullPage: true });
      }, { width, height: 900 }));
  }

  test('the type column is as wide as the widest type it shows, the same on every row', (t) =>
    withConsole(t, { changedMs: 60000, editModeMs: 60000 }, async (page, mock) => {
      await login(page);
      const widths = () => page.$$eval('#log > li', (lis) => lis.map((li) => {
        const type = li.querySelector('.ev-type');
        const r = document.createRange();
        r.selectNodeContents(type);
        const text = r.getBoundingClientRect();
        return {
          type: type.textContent,
          column: type.getBoundingClientRect().width,
          text: text.width,
          lines: new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top))).size,
          nameLeft: li.querySelector('.ev-name').getBoundingClientRect().left,
        };
      }));
      mock.emit(ev('ALARM_A', 90));
      mock.emit(ev('ALARM_B', 4852));
      await until('two rows', async () => (await rowNames(page)).length === 2);
      let w = await widths();
      // As wide as "4852", within a pixel; the names all start at one place.
      assert.ok(Math.abs(w[0].column - w[0].text) <= 1, JSON.stringify(w[0]));
      assert.equal(new Set(w.map((x) => Math.round(x.nameLeft))).size, 1);
      const narrow = w[0].column;

      mock.emit(ev('ALARM_C', 4294967295));
      await until('three rows', async () => (await rowNames(page)).length === 3);
      w = await widths();
      const wide = w.find((x) => x.type === '4294967295');
      assert.ok(Math.abs(wide.column - wide.text) <= 1, JSON.stringify(wide));
      assert.equal(new Set(w.map((x) => Math.round(x.column))).size, 1, 'one width for the column');
      assert.equal(new Set(w.map((x) => Math.round(x.nameLeft))).size, 1);
      // A string type longer than 12 characters wraps after its "_" within
      // 12 characters' width.
      mock.emit(ev('EDIT_LOCK_TAKEN_OVER', 'MGR_API_NOTICE'));
      await until('four rows', async () => (await rowNames(page)).length === 4);
      w = await widths();
      assert.ok(Math.abs(w[0].column - (wide.text * 12) / 10) <= 1, JSON.stringify(w[0]));
      assert.equal(w[0].lines, 2);
      assert.equal(new Set(w.map((x) => Math.round(x.nameLeft))).size, 1);
      assert.deepEqual(await badBreaks(page, '#log .ev-type'), []);

      // Once the wide type is gone, the column narrows again.
      await page.click('#log-clear');
      mock.emit(ev('ALARM_D', 4852));
      await until('a row after clearing', async () => (await rowNames(page)).length === 1);
      assert.ok(Math.abs((await widths())[0].column - narrow) <= 1);
    }));

  test('the Answers box shows that it scrolls, and how many answers are below', (t) =>
    withConsole(t, {}, async (page) => {
      await login(page);
      const more = async () => ((await page.isVisible('#answers-more')) ? page.textContent('#answers-more') : null);
      assert.equal(await page.textContent('#answers'), '');
      assert.equal(await more(), null);
      await page.click('[data-action="confirm"]');
      await until('one answer', async () => (await answers(page)).length === 1);
      assert.equal(await more(), null, 'nothing below');
      for (let i = 0; i < 14; i++) {
        await page.click('[data-action="confirm"]');
        await until(`answer ${i + 2}`, async () => (await answers(page)).length === i + 2);
      }
      const m = (await more()).match(/^(\d+) older answers below: scroll the list$/);
      assert.ok(m, await more());
      const hiddenBelow = await page.$eval('#answers', (list) => {
        const bottom = list.getBoundingClientRect().bottom;
        return [...list.children].filter((li) => li.getBoundingClientRect().top >= bottom - 2).length;
      });
      assert.equal(Number(m[1]), hiddenBelow);
      assert.equal(await page.getAttribute('#answers-box', 'data-more'), 'true');
      // The box is framed, so its edge is where the list is cut.
      assert.notEqual(await page.$eval('#answers-box', (el) => getComputedStyle(el).borderTopStyle), 'none');
      await page.$eval('#answers', (list) => list.scrollTo(0, list.scrollHeight));
      await until('the hint gone at the bottom', async () => (await more()) === null);
      assert.equal(await page.getAttribute('#answers-box', 'data-more'), 'false');
      // A new answer is shown on top; the older ones are below again.
      await page.click('[data-action="confirm"]');
      await until('the hint back', async () => (await more()) !== null);
      assert.equal(await page.$eval('#answers', (list) => list.scrollTop), 0);
    }, { width: 360, height: 740 }));
});

describe('console page: connection, times and locks', () => {
  for (const width of [360, 1280]) {
    test(`at ${width} px, while reconnecting, the tiles are marked stale and the header keeps one line`, (t) =>
      withConsole(t, { changedMs: 60000, editModeMs: 60000 }, async (page, mock) => {
        await login(page);
        await until('the tiles', async () => (await tile(page, 'tile-edit')).value === 'Available');
        mock.emit({ info: [{ data: { state: 'commit' }, key: 'configuration' }], name: 'CFGMGR_CONFIG_APPLIED', type: 4852 });
        await until('the cfgmgr tile', async () => (await tile(page, 'tile-cfgmgr')).value === 'commit');
        const oneLine = () => page.$eval('header', (h) => {
          const parts = [...h.children].filter((c) => c.getClientRects().length).map((c) => c.getBoundingClientRect());
          const mids = parts.map((r) => (r.top + r.bottom) / 2);
          const conn = h.querySelector('#conn');
          return {
            spread: Math.max(...mids) - Math.min(...mids),
            height: h.getBoundingClientRect().height,
            pillCut: conn.scrollWidth > conn.clientWidth,
            wider: document.documentElement.scrollWidth - window.innerWidth,
          };
        });
        const live = await oneLine();
        for (const k of ['changed', 'edit', 'cfgmgr']) assert.equal((await tile(page, `tile-${k}`)).stale, 'false', k);

        const restarted = mock.restart(1500);
        await page.waitForSelector('#conn[data-state="reconnecting"]');
        const down = await oneLine();
        assert.ok(down.spread < 4, `header parts are ${down.spread} px apart vertically`);
        assert.ok(Math.abs(down.height - live.height) < 2, `the header grew from ${live.height} to ${down.height} px`);
        assert.equal(down.pillCut, false, 'the connection state is not cut short');
        assert.ok(down.wider <= 0);
        assert.equal(await page.textContent('#conn'), 'Reconnecting…');
        // Why and what next, under the header.
        assert.match(await page.textContent('#conn-detail'), /^Connection to the daemon lost.*Attempt \d+ in [\d.]+ s\. The tiles show what was last known\.$/);
        for (const k of ['changed', 'edit', 'cfgmgr']) {
          const v = await tile(page, `tile-${k}`);
          assert.equal(v.stale, 'true', k);
          assert.match(v.age, /^last known at \d\d:\d\d:\d\d$/, k);
        }
        await page.screenshot({ path: outPath(`console-reconnecting-${width}.png`) });

        await restarted;
        await page.waitForSelector('#conn[data-state="live"]', { timeout: 10000 });
        assert.equal(await page.isVisible('#conn-detail'), false);
        // The page asks the polled tiles again at once; none stays stale.
        await until('fresh tiles', async () => {
          const all = await Promise.all(['changed', 'edit', 'cfgmgr'].map((k) => tile(page, `tile-${k}`)));
          return all.every((v) => v.stale === 'false' && v.age === null);
        }, 3000);
        const back = await oneLine();
        assert.ok(back.spread < 4 && Math.abs(back.height - live.height) < 2);
      }, { width, height: 800 }));
  }

  test('epoch moments are shown as local clock times with a live countdown', (t) =>
    withConsole(t, { noticeMs: 600000 }, async (page) => {
      await login(page);
      await page.fill('#reload-delay', '45');
      await page.click('#reload-form button');
      await until('the answer', async () => (await answers(page)).length === 1);
      const moment = await page.$eval('#answers li time', (el) => ({ text: el.textContent, iso: el.dateTime, title: el.title }));
      // The local time in the browser's zone (Tokyo here, not the machine's).
      const expected = new Intl.DateTimeFormat('en-GB', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23', timeZone: 'Asia/Tokyo' })
        .format(new Date(moment.iso));
      assert.equal(moment.text, expected);
      assert.match(moment.title, /^\d{10} s since the epoch$/);
      const answer = (await answers(page))[0].text;
      assert.match(answer, new RegExp(`schedule reload in 45 s: reload at ${expected} \\(in 4[345] s\\)$`));
      assert.doesNotMatch(answer, /\d{10}/);
      // The announcement's row says the same, with no bare epoch number.
      await until('the announcement', async () => (await rowNames(page)).includes('ALARM_ENVMON_SHUTDOWN_TIMER'));
      const summary = await page.textContent('#log > li:first-child .ev-summary');
      assert.match(summary, new RegExp(`^system-reload at ${expected} \\(in 4[345] s\\)$`));
      assert.match(await page.textContent('#reload-age'), new RegExp(`\\(at ${expected}`));
      // The countdowns count on by themselves.
      const first = await page.textContent('#log > li:first-child .countdown');
      await until('the countdown to move on', async () => (await page.textContent('#log > li:first-child .countdown')) !== first, 3000);
      assert.equal(await page.textContent('#log > li:first-child .countdown'), await page.textContent('#answers li .countdown'));
    }, { context: { timezoneId: 'Asia/Tokyo' } }));

  test('a refused "Enter edit mode" shows the lock at once and points to the take-over box', (t) =>
    withConsole(t, { changedMs: 60000, editModeMs: 60000 }, async (page, mock) => {
      await login(page);
      await until('the edit tile', async () => (await tile(page, 'tile-edit')).value === 'Available');
      // Another user took the lock; no poll result has said so yet.
      mock.model.lock = { sid: 999, user: 'operator' };
      await page.click('#edit-enter');
      await until('the tile', async () => (await tile(page, 'tile-edit')).detail === 'by operator', 2000);
      assert.deepEqual(await tile(page, 'tile-edit'), { value: 'Locked', detail: 'by operator', tone: 'warn', stale: 'false', age: null });
      assert.equal(await page.textContent('#edit-hint'),
        'operator holds the edit lock. To take it over, tick “take over another user\'s lock” below and press “Enter edit mode” again.');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'edit-take-over');
      assert.equal(await page.getAttribute('#edit-take-over-label', 'data-attention'), 'true');
      // The hint sits right above the box it points to.
      const hint = await box(page, '#edit-hint');
      const label = await box(page, '#edit-take-over-label');
      assert.ok(label.top - hint.bottom >= 0 && label.top - hint.bottom < 20);
      assert.match((await answers(page))[0].text, /enter edit mode: edit mode is locked by user 'operator'.*\(code 409\)/);

      // Ticking the box and pressing again takes it over.
      await page.keyboard.press('Space');
      assert.equal(await page.isVisible('#edit-hint'), false);
      await page.click('#edit-enter');
      await until('the lock', async () => (await tile(page, 'tile-edit')).detail === 'by you (this session)');
      assert.equal(await page.isChecked('#edit-take-over'), false, 'the box is cleared for the next time');
      assert.deepEqual(mock.requests.filter((r) => r.method === 'configuration.edit_mode.enter').map((r) => r.args), [{}, { take_over: true }]);
    }));

  test('the page that loses its lock to another page says so plainly', (t) =>
    withConsole(t, { changedMs: 60000, editModeMs: 60000 }, async (page, mock) => {
      await login(page);
      await page.click('#edit-enter');
      await until('the lock', async () => (await tile(page, 'tile-edit')).detail === 'by you (this session)');
      assert.equal(await page.isVisible('#lock-notice'), false);

      // A second console of another user takes the lock over.
      const other = await page.context().newPage();
      try {
        await other.goto(mock.url);
        await login(other, 'operator', 'operator-pw');
        await other.check('#edit-take-over');
        await other.click('#edit-enter');
        await until('the other page holds it', async () => (await tile(other, 'tile-edit')).detail === 'by you (this session)');
      } finally {
        await other.close();
      }
      await page.waitForSelector('#lock-notice:not([hidden])', { timeout: 5000 });
      assert.equal(await page.getAttribute('#lock-notice', 'role'), 'alert');
      assert.match(await page.textContent('#lock-notice-text'),
        /^You no longer hold the edit lock: another session took it over at \d\d:\d\d:\d\d\. Changes are refused until you enter edit mode again\.$/);
      assert.notEqual((await tile(page, 'tile-edit')).detail, 'by you (this session)');
      await page.click('#lock-notice-dismiss');
      assert.equal(await page.isVisible('#lock-notice'), false);
    }));
});

describe('console page: pictures', () => {
  test('the chart counts events per minute by severity, live, also while the log is paused', (t) =>
    withConsole(t, {}, async (page, mock) => {
      await login(page);
      // No events yet: an empty hour with a scale; poll results (every 200
      // and 300 ms here) are not counted.
      await page.waitForSelector('#rate-chart svg');
      await new Promise((r) => setTimeout(r, 700));
      assert.equal(await page.$$eval('#rate-chart .minute', (g) => g.length), 0);
      assert.equal(await page.textContent('#rate-summary'), 'No events in the last hour (poll results are not counted).');

      const current = () => page.$$eval('#rate-chart .minute', (gs) => {
        const g = gs[gs.length - 1];
        if (!g) return null;
        const segs = Object.fromEntries([...g.querySelectorAll('rect')].map((r) => [r.dataset.severity, { n: Number(r.dataset.count), h: Number(r.getAttribute('height')) }]));
        return { start: Number(g.dataset.start), total: Number(g.dataset.total), segs, title: g.querySelector('title').textContent };
      });
      for (const name of ['ALARM_WLC_AP_DOWN', 'ALARM_LINK_DOWN', 'ALARM_WLC_AP_UP', 'ALARM_WLC_AP_RADAR_DETECTED']) mock.emit(ev(name));
      await until('four events in the bar', async () => (await current())?.total === 4);
      let bar = await current();
      assert.equal(bar.start, Math.floor(bar.start / 60000) * 60000);
      assert.deepEqual(Object.fromEntries(Object.entries(bar.segs).map(([k, v]) => [k, v.n])), { bad: 2, neutral: 1, good: 1 });
      // Heights in proportion to the counts.
      assert.ok(Math.abs(bar.segs.bad.h - 2 * bar.segs.good.h) < 0.05, JSON.stringify(bar.segs));
      assert.match(bar.title, /^\d\d:\d\d: 2 bad, 1 neutral, 1 good$/);
      assert.match(await page.textContent('#rate-summary'), /^4 events \(2 bad, 1 neutral, 1 good\); busiest minute \d\d:\d\d with 4\. Poll results are not counted\.$/);

      await page.click('#log-pause');
      mock.emit(ev('ALARM_NTP_SYNC_LOST'));
      await until('the paused event counted', async () => (await current()).total === 5);
      assert.equal((await current()).segs.bad.n, 3);
      assert.equal((await rowNames(page)).length, 4, 'the log itself waits');
      // Clearing the log keeps the hour's counts.
      await page.click('#log-pause');
      await page.click('#log-clear');
      assert.equal((await current()).total, 5);
      assert.equal(await page.$eval('#rate-chart svg', (svg) => svg.getAttribute('role')), 'img');
    }));

  test('the access-point view follows each AP and its clients as the events arrive', (t) =>
    withConsole(t, { changedMs: 60000, editModeMs: 60000 }, async (page, mock) => {
      await login(page);
      assert.equal(await page.textContent('#ap-summary'), 'No access point heard of yet');
      const cards = () => page.$$eval('#ap-list .ap', (lis) => lis.map((li) => ({
        ap: li.dataset.ap,
        state: li.querySelector('.ap-state').textContent,
        tone: li.dataset.tone,
        clients: [...li.querySelectorAll('.clients li')].map((c) => c.textContent),
      })));
      mock.emit(apAlarm('UP', 'ap-2'));
      mock.emit(apAlarm('CLIENT_ASSOCIATED', 'ap-2', '02:00:5e:00:00:01'));
      mock.emit(apAlarm('CLIENT_ASSOCIATED', 'ap-10', '02:00:5e:00:00:02'));
      mock.emit(apAlarm('DOWN', 'ap-1'));
      await until('three APs', async () => (await cards()).length === 3);
      assert.deepEqual(await cards(), [
        { ap: 'ap-1', state: 'down', tone: 'bad', clients: [] },
        { ap: 'ap-2', state: 'up', tone: 'good', clients: ['02:00:5e:00:00:01'] },
        { ap: 'ap-10', state: 'up', tone: 'good', clients: ['02:00:5e:00:00:02'] },
      ]);
      assert.equal(await page.textContent('#ap-summary'), '3 access points: 1 down, 2 up · 2 clients');
      // A roam, a departure and an AP going down, live.
      mock.emit(apAlarm('CLIENT_ROAMED', 'ap-10', '02:00:5e:00:00:01'));
      mock.emit(apAlarm('CLIENT_DISASSOCIATED', 'ap-10', '02:00:5e:00:00:02'));
      mock.emit(apAlarm('DOWN', 'ap-2'));
      await until('the changes', async () => (await cards())[1].state === 'down');
      assert.deepEqual(await cards(), [
        { ap: 'ap-1', state: 'down', tone: 'bad', clients: [] },
        { ap: 'ap-2', state: 'down', tone: 'bad', clients: [] },
        { ap: 'ap-10', state: 'up', tone: 'good', clients: ['02:00:5e:00:00:01'] },
      ]);
      assert.match(await page.textContent('#ap-list .ap[data-ap="ap-2"] .ap-last'), /^ALARM_WLC_AP_DOWN at \d\d:\d\d:\d\d$/);
      // Device text in the view is text, never markup.
      const evil = '<img src=x onerror="window.__pwned=1">';
      mock.emit(apAlarm('CLIENT_ASSOCIATED', evil, evil));
      await until('the odd AP', async () => (await cards()).some((c) => c.ap === evil));
      assert.equal(await page.$$eval('#ap-list img', (els) => els.length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await page.screenshot({ path: outPath('console-pictures.png'), fullPage: true });
    }));
});
