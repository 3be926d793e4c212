// Runs the shell's injected bridge script (path in argv[2]) in Node with a stand-in
// message handler; prints "bridge script: N checks passed".
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');

const script = fs.readFileSync(process.argv[2], 'utf8');
const posted = [];
globalThis.window = globalThis;
window.webkit = {
  messageHandlers: {
    quorvel: {
      postMessage: (text) => {
        posted.push(JSON.parse(text));
        const { cmd } = posted[posted.length - 1];
        return Promise.resolve(JSON.stringify(cmd === 'fails' ? { ok: false, error: 'Fehler: x' } : { ok: true, value: cmd }));
      },
    },
  },
};
new Function(script)();
let checks = 0;

(async () => {
  // Commands: a Promise per call, the error text as the rejection.
  assert.equal(await window.__quorvel.invoke('get_config'), 'get_config');
  await assert.rejects(window.__quorvel.invoke('fails'), (e) => e === 'Fehler: x');
  assert.deepEqual(posted, [{ cmd: 'get_config', args: {} }, { cmd: 'fails', args: {} }]);
  checks++;

  // Events before anyone listens (a replay reaching a page that subscribes late) are
  // kept, per event, in order, and go to the first listener.
  window.__quorvelDispatch('log-line', { msg: 'eins' });
  window.__quorvelDispatch('status-changed', { state: 'streaming' });
  window.__quorvelDispatch('log-line', { msg: 'zwei' });
  const lines = [];
  const off = window.__quorvel.listen('log-line', (p) => lines.push(p.msg));
  assert.deepEqual(lines, ['eins', 'zwei']);
  const states = [];
  window.__quorvel.listen('status-changed', (p) => states.push(p.state));
  assert.deepEqual(states, ['streaming']);
  checks++;

  // Later events go straight to the listeners; an ended subscription gets nothing and
  // a new one gets only what came after.
  window.__quorvelDispatch('log-line', { msg: 'drei' });
  assert.deepEqual(lines, ['eins', 'zwei', 'drei']);
  off();
  window.__quorvelDispatch('log-line', { msg: 'vier' });
  assert.deepEqual(lines, ['eins', 'zwei', 'drei']);
  const later = [];
  window.__quorvel.listen('log-line', (p) => later.push(p.msg));
  assert.deepEqual(later, ['vier']);
  checks++;

  // The waiting room is bounded: the newest 400 are kept.
  for (let i = 0; i < 1000; i++) window.__quorvelDispatch('vastai-progress', { i });
  const progress = [];
  window.__quorvel.listen('vastai-progress', (p) => progress.push(p.i));
  assert.equal(progress.length, 400);
  assert.equal(progress[0], 600);
  assert.equal(progress[399], 999);
  checks++;

  // A listener that throws does not keep the others from the event.
  const seen = [];
  window.__quorvel.listen('x', () => { throw new Error('kaputt'); });
  window.__quorvel.listen('x', (p) => seen.push(p));
  const quiet = console.error;
  console.error = () => {};
  window.__quorvelDispatch('x', 1);
  console.error = quiet;
  assert.deepEqual(seen, [1]);
  checks++;

  console.log(`bridge script: ${checks} checks passed`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
