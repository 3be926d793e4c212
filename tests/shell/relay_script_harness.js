// Runs the shell's injected relay script (path in argv[2]) in Node with a stand-in
// message handler and a stand-in page fetch; prints "relay script: N checks passed".
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');

const script = fs.readFileSync(process.argv[2], 'utf8');
const posted = [];
const pageCalls = [];
let answer = () => Promise.resolve('{"refused":true}');
globalThis.window = globalThis;
window.webkit = { messageHandlers: { quorvelPipeline: { postMessage: (url) => { posted.push(url); return answer(url); } } } };
const realFetch = globalThis.fetch;
window.fetch = (input, init) => {
  pageCalls.push([input, init]);
  return Promise.resolve(new Response('from the page', { status: 299 }));
};
new Function(script)();
assert.notEqual(window.fetch, realFetch);

const reset = (reply) => {
  posted.length = 0;
  pageCalls.length = 0;
  answer = reply;
};
const base = 'http://10.0.0.5:8080';
let checks = 0;

(async () => {
  // The service's answer, as the page's fetchJson reads it.
  reset(() => Promise.resolve(JSON.stringify({ status: 200, body: '{"turns":3,"text":"Hörer"}' })));
  let res = await window.fetch(`${base}/status`, { signal: new AbortController().signal, credentials: 'omit' });
  assert.equal(res.status, 200);
  assert.deepEqual(JSON.parse(await res.text()), { turns: 3, text: 'Hörer' });
  assert.deepEqual(posted, [`${base}/status`]);
  assert.equal(pageCalls.length, 0);
  checks++;

  // Any status goes through; one without a body gets none.
  for (const [status, body] of [[404, 'nicht da'], [503, ''], [204, '']]) {
    reset(() => Promise.resolve(JSON.stringify({ status, body })));
    res = await window.fetch(`${base}/languages`);
    assert.equal(res.status, status);
    assert.equal(await res.text(), body);
    checks++;
  }

  // Refused by the shell: the web view fetches it itself, with the page's arguments.
  reset(() => Promise.resolve('{"refused":true}'));
  const init = { credentials: 'omit' };
  res = await window.fetch('https://elsewhere.example/x', init);
  assert.equal(res.status, 299);
  assert.deepEqual(pageCalls, [['https://elsewhere.example/x', init]]);
  checks++;

  // No answer, a broken reply or a status no Response can carry: the fetch rejects
  // with a TypeError, as a failed direct read does.
  for (const reply of [
    () => Promise.resolve('{"error":"Zeitüberschreitung"}'),
    () => Promise.resolve('not json'),
    () => Promise.resolve('{"status":0,"body":""}'),
    () => Promise.reject(new Error('handler gone')),
  ]) {
    reset(reply);
    await assert.rejects(window.fetch(`${base}/status`), TypeError);
    assert.equal(pageCalls.length, 0);
    checks++;
  }

  // Not a cross-origin GET: straight to the web view, the shell never asked.
  for (const [input, init2] of [
    [`${base}/status`, { method: 'POST', body: 'x' }],
    ['app://localhost/index.html', undefined],
    ['data:text/plain,hi', undefined],
  ]) {
    reset(() => assert.fail('asked the shell'));
    await window.fetch(input, init2);
    assert.equal(posted.length, 0);
    assert.equal(pageCalls.length, 1);
    checks++;
  }

  // Aborted before: rejected at once, nothing asked. Aborted while the shell reads:
  // rejected at the abort, the late answer ignored.
  reset(() => assert.fail('asked the shell'));
  const before = new AbortController();
  before.abort();
  await assert.rejects(window.fetch(`${base}/status`, { signal: before.signal }), { name: 'AbortError' });
  checks++;
  let release;
  reset(() => new Promise((r) => { release = r; }));
  const during = new AbortController();
  const pending = window.fetch(`${base}/status`, { signal: during.signal });
  await new Promise((r) => setTimeout(r, 10));
  during.abort();
  await assert.rejects(pending, { name: 'AbortError' });
  release(JSON.stringify({ status: 200, body: '{}' }));
  checks++;

  console.log(`relay script: ${checks} checks passed`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
