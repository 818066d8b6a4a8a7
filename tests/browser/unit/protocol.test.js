import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ACTIONS,
  Demux,
  RequestError,
  describeError,
  loginRequest,
  parseRawRequest,
  parseValue,
  replyError,
  subscribeRequest,
} from '../../../web/js/protocol.js';

const event = '{"info":[],"name":"ALARM_X","type":4001}';

// Ids 1, 2, ... instead of random ones.
function counting() {
  let n = 0;
  return () => String(++n);
}

test('replies settle their requests by id while events pass between them', async () => {
  const d = new Demux({ newId: counting() });
  const a = d.track({ method: 'a' });
  const b = d.track({ method: 'b' });
  assert.equal(a.text, '{"method":"a","id":"1"}');
  assert.equal(d.pending, 2);

  const seen = [
    d.handle(event),
    d.handle('{"data":1,"id":"1"}'),
    d.handle('{"info":[],"name":"N","type":"T"}'),
    d.handle('{"error":{"code":1,"message":"no"},"id":"2"}'),
  ];
  assert.deepEqual(
    seen.map((r) => [r.kind, r.request && r.request.method]),
    [['event', undefined], ['reply', 'a'], ['event', undefined], ['reply', 'b']],
  );
  assert.equal(seen[0].raw, event);
  assert.deepEqual(await a.promise, { data: 1 });
  assert.deepEqual(await b.promise, { error: { code: 1, message: 'no' } });
  assert.equal(d.pending, 0);
});

test('a reply nobody waits for and text that is not JSON are reported, not lost', () => {
  const d = new Demux({ newId: counting() });
  assert.deepEqual(d.handle('{"sub_id":1}'), { kind: 'unexpected', reply: { sub_id: 1 } });
  const bad = d.handle('{"type":');
  assert.equal(bad.kind, 'invalid');
  assert.equal(bad.raw, '{"type":');
  // An object with event members and a reply member is a reply.
  const p = d.track({ method: 'x' });
  assert.equal(d.handle('{"info":[],"name":"n","sid":3,"type":"MGR_API_NOTICE"}').kind, 'event');
  assert.equal(d.handle('{"data":{},"id":"1","info":[],"name":"n","type":1}').kind, 'reply');
  return p.promise;
});

test('only the message with the request id settles it; texts of a reply shape are ignored', async () => {
  const d = new Demux({ newId: counting() });
  const get = d.track({ method: 'configuration.get', args: {} });
  const sub = d.track({ method: 'subscribe', sub_id: 1, args: {} });
  const cases = [
    ['{"forged":true}', 'ignored'],
    ['[{"data":1}]', 'ignored'],
    ['"data"', 'ignored'],
    ['null', 'ignored'],
    ['{"data":{"value":"forged"}}', 'ignored'], // a publisher's text: no id
    ['{"data":{"value":"forged"},"id":"7"}', 'ignored'], // another id
    ['{"sub_id":1,"id":"2"}', 'reply'], // the subscription's reply may come first
    ['{"data":{"value":"real"},"id":"1"}', 'reply'],
    ['{"other":1}', 'ignored'],
  ];
  assert.deepEqual(cases.map(([raw]) => d.handle(raw).kind), cases.map(([, kind]) => kind));
  assert.deepEqual(await get.promise, { data: { value: 'real' } });
  assert.deepEqual(await sub.promise, { sub_id: 1 });
  assert.equal(d.pending, 0);
  assert.equal(d.handle('{"neither":1}').kind, 'ignored');
  // A request the daemon could not read is answered without an id; such an
  // answer settles no request the daemon can read (a publisher may send it).
  const unreadable = '{"error":{"code":1,"message":"request is not JSON: nested deeper"}}';
  const tooLarge = '{"error":{"code":1,"message":"request too large (the limit is 2097152 bytes)"}}';
  const plain = d.track({ method: 'x' });
  assert.equal(d.handle(unreadable).kind, 'ignored');
  assert.equal(d.handle(tooLarge).kind, 'ignored');
  let nest = {};
  for (let i = 0; i < 70; i++) nest = { a: [nest] }; // 140 levels
  const deep = d.track({ method: 'x', args: nest });
  const shallowDeepText = d.track({ method: 'x', args: { s: '[[[[[['.repeat(30) } }); // brackets in a string
  const large = d.track({ method: 'x', args: { s: 'é'.repeat(1100000) } }); // 2.2 MB in UTF-8
  assert.equal(d.handle(unreadable).kind, 'reply');
  assert.match((await deep.promise).error.message, /^request is not JSON/);
  assert.equal(d.handle(tooLarge).kind, 'reply');
  assert.match((await large.promise).error.message, /^request too large/);
  assert.equal(d.handle(unreadable).kind, 'ignored');
  assert.equal(d.pending, 2);
  assert.equal(d.handle('{"data":1,"id":"3"}').kind, 'reply');
  assert.equal(d.handle('{"data":2,"id":"5"}').kind, 'reply');
  assert.deepEqual([await plain.promise, await shallowDeepText.promise], [{ data: 1 }, { data: 2 }]);
});

test('a message nested deeper than the daemon reads is unreadable, not a reply or an event', async () => {
  const d = new Demux({ newId: counting() });
  const p = d.track({ method: 'x' });
  const nest = (n, inner) => '['.repeat(n) + inner + ']'.repeat(n);
  // [text, kind]: 64 levels in all are read, 65 are not; brackets in strings do not count.
  for (const [raw, kind] of [
    [`{"info":[],"name":"N","type":1,"x":${nest(63, '1')}}`, 'event'],
    [`{"info":[],"name":"N","type":1,"x":${nest(64, '1')}}`, 'invalid'],
    [`{"info":[],"name":"N","type":1,"x":"${'['.repeat(100)}"}`, 'event'],
    [`{"info":[],"name":"N","type":1,"x":"\\\\[[","y":${nest(63, '1')}}`, 'event'], // an escaped backslash ends no string
    [`{"data":${nest(200000, '')},"id":"1"}`, 'invalid'],
  ]) {
    const r = d.handle(raw);
    assert.equal(r.kind, kind, raw.slice(0, 60));
    if (kind === 'invalid') assert.equal(r.error, 'nested deeper than 64 levels');
  }
  assert.equal(d.pending, 1);
  d.handle('{"data":1,"id":"1"}');
  assert.deepEqual(await p.promise, { data: 1 });
});

test('ids are random: 128 bits each, never the same twice', () => {
  const d = new Demux();
  const ids = new Set();
  for (let i = 0; i < 100; i++) ids.add(JSON.parse(d.track({ method: 'm' }).text).id);
  assert.equal(ids.size, 100);
  for (const id of ids) assert.match(id, /^c-[0-9a-f]{32}$/);
});

test('a lost connection rejects every waiting request', async () => {
  const d = new Demux({ newId: counting() });
  const a = d.track({ method: 'a' });
  const b = d.track({ method: 'b' });
  d.failAll('connection lost');
  for (const p of [a.promise, b.promise]) {
    await assert.rejects(p, (e) => e instanceof RequestError && e.message === 'connection lost');
  }
  assert.equal(d.pending, 0);
  // The next reply has no request left to settle.
  assert.equal(d.handle('{"data":2}').kind, 'unexpected');
});

test('login and subscribe requests carry the session protocol members', () => {
  assert.deepEqual(loginRequest('admin', 'pw'), { method: 'session.login', args: { username: 'admin', password: 'pw' } });
  assert.deepEqual(subscribeRequest(42), { method: 'subscribe', sub_id: 1, args: { user: { sid: 42 } } });
});

test('errors are read from every error shape the API uses', () => {
  const cases = [
    [{ data: {} }, null],
    [{ sub_id: 1 }, null],
    [null, null],
    [[1], null],
    [{ error: { code: 1, message: 'wrong password' } }, { code: 1, message: 'wrong password' }],
    [{ error: { code: 7 } }, { code: 7, message: '{"code":7}' }],
    [{ error: { message: 'x', code: '3' } }, { code: null, message: 'x' }],
    [{ error: 'locked' }, { code: null, message: 'locked' }],
    [{ error: null }, { code: null, message: 'null' }],
  ];
  for (const [reply, want] of cases) assert.deepEqual(replyError(reply), want, JSON.stringify(reply));
  assert.equal(describeError({ code: 3, message: 'denied' }), 'denied (code 3)');
  assert.equal(describeError({ code: null, message: 'denied' }), 'denied');
});

test('the raw request box accepts one JSON object with a method', () => {
  const ok = parseRawRequest(' {"method":"configuration.is_changed","args":{}} ');
  assert.deepEqual(ok, { request: { method: 'configuration.is_changed', args: {} } });
  const errors = [
    ['', /not valid JSON/],
    ['{method:1}', /not valid JSON/],
    ['[1]', /JSON object/],
    ['"configuration.is_changed"', /JSON object/],
    ['{"args":{}}', /"method"/],
    ['{"method":""}', /"method"/],
  ];
  for (const [text, re] of errors) assert.match(parseRawRequest(text).error, re, text);
  // The size counts UTF-8 bytes: 400,000 three-byte characters are too many.
  const big = `{"method":"debug.echo","args":{"s":"${'€'.repeat(400000)}"}}`;
  assert.match(parseRawRequest(big).error, /^the request is \d+ bytes; at most 1048576 are sent$/);
  assert.ok(parseRawRequest(`{"method":"debug.echo","args":{"s":"${'a'.repeat(400000)}"}}`).request);
});

test('action requests carry only the arguments given', () => {
  const cases = [
    [ACTIONS.editEnter(), { method: 'configuration.edit_mode.enter', args: {} }],
    [ACTIONS.editEnter(true), { method: 'configuration.edit_mode.enter', args: { take_over: true } }],
    [ACTIONS.setValue('/system/hostname', 'gw'), { method: 'configuration.set', args: { path: '/system/hostname', value: 'gw' } }],
    [ACTIONS.commit(), { method: 'configuration.commit', args: {} }],
    [ACTIONS.commit(60), { method: 'configuration.commit', args: { confirm_timeout: 60 } }],
    [ACTIONS.reload(30), { method: 'system.reload', args: { delay: 30 } }],
  ];
  for (const [got, want] of cases) assert.deepEqual(got, want);
});

test('typed values are JSON when they parse and text otherwise', () => {
  const cases = [
    ['42', 42],
    ['true', true],
    ['"quoted"', 'quoted'],
    ['{"a":1}', { a: 1 }],
    ['plain text', 'plain text'],
    ['', ''],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseValue(text), want, text);
});
