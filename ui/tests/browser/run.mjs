// Runs the browser tests with Node's test runner and closes with "N passed, N failed".
import { run } from 'node:test';
import { spec } from 'node:test/reporters';
import { readdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = dirname(fileURLToPath(import.meta.url));
const ui = join(dir, '../..');
// The tests load dist/: build it from the current sources every time, or a build
// left over from an older checkout would be what they test.
execFileSync(process.execPath, [join(ui, 'node_modules/vite/bin/vite.js'), 'build', '--logLevel', 'warn'], {
  cwd: ui,
  stdio: 'inherit',
});
// Each test file runs in a child process; tsx lets the TypeScript ones load there.
process.env.NODE_OPTIONS = `${process.env.NODE_OPTIONS ?? ''} --import ${import.meta.resolve('tsx')}`.trim();
const files = readdirSync(dir)
  .filter((f) => /\.test\.(mjs|ts)$/.test(f))
  .map((f) => join(dir, f));
let passed = 0;
let failed = 0;
// Two files at a time: they wait on the browser more than they compute (at one at a
// time the two cores were busy 40 % of the stage); with more, the accessibility scan,
// the longest file, only gets slower.
const stream = run({ files, concurrency: 2 });
stream.on('test:pass', (t) => {
  if (t.details?.type !== 'suite') passed++;
});
stream.on('test:fail', (t) => {
  if (t.details?.type !== 'suite') failed++;
});
const report = stream.compose(spec);
report.pipe(process.stdout, { end: false });
report.on('end', () => {
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed > 0 || passed === 0 ? 1 : 0;
});
