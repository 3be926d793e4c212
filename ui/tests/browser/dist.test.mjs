// The built files as the shell embeds them: layout and compressed size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync } from 'node:zlib';
import { DIST, UI_DIR } from './harness.mjs';

test('dist is built from the current sources, not left over from an older checkout', () => {
  const built = statSync(join(DIST, 'index.html')).mtimeMs;
  const inputs = ['index.html', 'vite.config.ts', 'prerender.ts', 'svelte.config.js', 'src', 'public'].flatMap((name) => {
    const path = join(UI_DIR, name);
    if (!statSync(path).isDirectory()) return [path];
    return readdirSync(path, { recursive: true }).map((f) => join(path, f));
  });
  const newer = inputs.filter((f) => statSync(f).mtimeMs > built);
  assert.deepEqual(newer, [], 'changed after the last build');
});

test('dist holds one document, one script, one style sheet and two icons', () => {
  const assets = readdirSync(join(DIST, 'assets')).sort();
  assert.equal(assets.filter((f) => f.endsWith('.js')).length, 1, assets.join());
  assert.equal(assets.filter((f) => f.endsWith('.css')).length, 1, assets.join());
  assert.equal(assets.length, 2, assets.join());
  const html = readFileSync(join(DIST, 'index.html'), 'utf8');
  for (const f of assets) assert.ok(html.includes(`/assets/${f}`), f);
  assert.ok(html.includes('href="/icon.svg"'));
  assert.ok(!html.includes('logo.svg'));
  for (const svg of ['icon.svg', 'logo.svg']) assert.match(readFileSync(join(DIST, svg), 'utf8'), /^<svg /);
});

test('script and style sheet stay small under Brotli', () => {
  const assets = readdirSync(join(DIST, 'assets'));
  let total = 0;
  for (const f of assets) {
    const plain = readFileSync(join(DIST, 'assets', f));
    const packed = brotliCompressSync(plain).length;
    total += packed;
    console.log(`size: ${f} ${plain.length} B plain, ${packed} B brotli (${((100 * packed) / plain.length).toFixed(1)} %)`);
    if (f.endsWith('.js')) assert.ok(packed * 3 < plain.length, `script compresses to more than a third: ${packed}/${plain.length}`);
  }
  console.log(`size: script + style sheet ${total} B brotli`);
  assert.ok(total < 40 * 1024, `${total} B`);
});
