// The interruption strip in Chromium: half an hour of the ingest's rate (on the page's
// own clock, driven by the test) with no interruption, one, and many (one still open),
// in both colour schemes; what it says in words, what it marks, an accessibility scan
// and a screenshot of each.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import axe from 'axe-core';
import type { Page } from 'playwright-core';
import { ARTIFACTS, CONFIG, emit, installIpcDouble, status, useWorld } from './harness.mjs';

const world = useWorld();

// 10:00 local time on the page's clock, whatever the machine's zone.
const NOW = new Date(2027, 0, 4, 10, 0, 0).getTime();
const hms = (t: number) => new Date(t).toTimeString().slice(0, 8);

async function open(scheme: 'light' | 'dark'): Promise<Page> {
  const page = await world.browser.context.newPage();
  await page.emulateMedia({ colorScheme: scheme });
  await page.clock.install({ time: NOW - 30 * 60 * 1000 });
  await page.addInitScript(installIpcDouble, { get_config: { ok: CONFIG } });
  await page.goto(world.site.url);
  await page.waitForFunction(() => (window as any).__test.listenerCount('interruption') === 1);
  return page;
}

interface Break {
  from: number; // minutes before NOW
  seconds: number;
  open?: boolean;
  cause_text?: string;
}

/** Half an hour of readings every 4 s (the meter sends one every 2 s), nothing arriving during the breaks, then the breaks' events. */
async function feed(page: Page, breaks: Break[]) {
  await emit(page, 'status-changed', status('streaming', 'Stream aktiv', 'rtmp://ingest.invalid/live/k'));
  for (let t = NOW - 30 * 60 * 1000 + 4_000; t <= NOW; t += 4_000) {
    const down = breaks.some((b) => t >= NOW - b.from * 60_000 && t <= NOW - b.from * 60_000 + b.seconds * 1000);
    await page.clock.setSystemTime(t);
    const bps = down ? 0 : 5_800_000 + Math.round(400_000 * Math.sin(t / 90_000));
    const since = breaks.find((b) => t >= NOW - b.from * 60_000 && t <= NOW - b.from * 60_000 + b.seconds * 1000);
    const silent = since ? Math.round((t - (NOW - since.from * 60_000)) / 1000) : 0;
    await emit(page, 'relay-meter', {
      state: down ? 'stalled' : 'flowing', source_bps: 6_000_000, ingest_bps: bps, silent_s: silent, lag_s: 0,
      source: 'server',
      message: down ? `Keine Daten beim Ingest seit ${silent} s` : `OBS 6,0 Mbit/s → Ingest ${(bps / 1e6).toFixed(1).replace('.', ',')} Mbit/s`,
    });
  }
  let id = 1;
  for (const b of breaks) {
    const start = NOW - b.from * 60_000;
    await emit(page, 'interruption', {
      id: id++, start: hms(start), end: b.open ? null : hms(start + b.seconds * 1000), duration_s: b.open ? 0 : b.seconds,
      cause: 'ingest', cause_text: b.cause_text ?? 'Ingest nimmt nichts an', actions: '1 Neustart',
    });
  }
}

const CASES: { name: string; breaks: Break[]; summary: string; marks: number; latest: RegExp | null }[] = [
  { name: 'none', breaks: [], summary: 'Heute keine Unterbrechung', marks: 0, latest: null },
  {
    name: 'one',
    breaks: [{ from: 12, seconds: 13 }],
    summary: 'Heute 1 Unterbrechung · 13 s',
    marks: 1,
    latest: /^Zuletzt \d\d:\d\d:\d\d–\d\d:\d\d:\d\d \(13 s\): Ingest nimmt nichts an$/,
  },
  {
    name: 'many',
    breaks: [
      { from: 28, seconds: 45 },
      { from: 21, seconds: 8 },
      { from: 15, seconds: 120, cause_text: 'OBS sendet nicht an live/event' },
      { from: 9, seconds: 6 },
      { from: 1, seconds: 60, open: true },
    ],
    summary: 'Heute 5 Unterbrechungen · 3 min 59 s',
    marks: 5,
    latest: /^Unterbrochen seit \d\d:\d\d:\d\d \(1 min 00 s\): Ingest nimmt nichts an$/,
  },
];

describe('interruption strip', () => {
  it('is not there before any reading or interruption', async () => {
    const page = await open('light');
    assert.equal(await page.locator('.strip').count(), 0);
    await page.close();
  });

  it('draws the half hour a reloaded page is handed, before any new reading', async () => {
    const page = await open('light');
    await page.clock.setSystemTime(NOW);
    const samples: [number, number][] = [];
    for (let t = NOW - 30 * 60 * 1000 + 4_000; t <= NOW; t += 4_000) samples.push([t, 5_800_000]);
    await emit(page, 'rate-history', { samples });
    const strip = page.locator('.strip');
    await strip.waitFor();
    assert.ok(((await strip.locator('path.rate').getAttribute('d')) ?? '').length > 100, 'no curve drawn');
    assert.equal(await strip.locator('.summary').innerText(), 'Heute keine Unterbrechung');
    await page.close();
  });

  for (const scheme of ['light', 'dark'] as const) {
    for (const c of CASES) {
      it(`${c.name}, ${scheme}: says it in words, marks each, passes the scan`, async () => {
        const page = await open(scheme);
        await feed(page, c.breaks);
        await page.clock.setSystemTime(NOW);
        const strip = page.locator('.strip');
        await strip.waitFor();
        assert.equal(await strip.locator('.summary').innerText(), c.summary);
        assert.equal(await strip.locator('rect[data-mark]').count(), c.marks);
        const label = await strip.locator('svg').getAttribute('aria-label');
        assert.match(label ?? '', c.marks === 0 ? /ohne Unterbrechung/ : c.marks === 1 ? /eine Unterbrechung/ : /5 Unterbrechungen/);
        if (c.latest) assert.match(await strip.locator('.latest').innerText(), c.latest);
        else assert.equal(await strip.locator('.latest').count(), 0);
        // It fits the column: no wider than the status card above it.
        const [sw, cw] = await Promise.all([strip.evaluate((e) => e.getBoundingClientRect().width),
          page.locator('.status-card').evaluate((e) => e.getBoundingClientRect().width)]);
        assert.equal(sw, cw);
        // The rate was drawn, from the half hour of readings.
        assert.ok(((await strip.locator('path.rate').getAttribute('d')) ?? '').length > 100);

        await page.addScriptTag({ content: axe.source });
        const result = (await page.evaluate(
          () => (window as any).axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } }),
        )) as axe.AxeResults;
        assert.deepEqual(result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`), []);

        await mkdir(ARTIFACTS, { recursive: true });
        await strip.screenshot({ path: join(ARTIFACTS, `strip-${c.name}-${scheme}.png`) });
        if (c.name === 'many') await page.screenshot({ path: join(ARTIFACTS, `strip-page-${scheme}.png`) });
        await page.close();
      });
    }
  }
});
