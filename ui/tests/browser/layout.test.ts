// The stream's state and the bridge button stay in view: in every state, at the
// window's size and at its minimum, scrolled to the top and to the bottom; and the
// bridge button does not move when the instance card, the live card or transcript
// lines come in above the rest of the page.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { ARTIFACTS, CONFIG, emit, openPage, progress, status, useWorld } from './harness.mjs';

const world = useWorld({ pipeline: true });

const REMOTE = 'rtmp://127.0.0.1:1936/live/abc';
const FLOWING = { state: 'flowing', source_bps: 6_100_000, ingest_bps: 6_080_000, silent_s: 0, lag_s: 0, source: 'server', message: 'OBS 6,1 Mbit/s → Ingest 6,1 Mbit/s' };
const STALLED = { state: 'stalled', source_bps: 6_100_000, ingest_bps: 0, silent_s: 7, lag_s: 0, source: 'server', message: 'Keine Daten beim Ingest seit 7 s' };
const LIVE_STATUS = {
  current_turn: 42,
  translations_per_lang: { de: 40, en: 38, uk: 12 },
  listener_counts: { en: 5, uk: 2 },
  recent_transcript: ['Guten Abend und willkommen.', 'Wir beginnen mit dem ersten Punkt.', 'Zur Tagesordnung: drei Punkte.', 'Erstens der Haushalt.'],
};
const LANGUAGES = { languages: [{ code: 'de', name: 'Deutsch' }, { code: 'en', name: 'English' }, { code: 'uk', name: 'Українська' }] };

async function log(page: Page, n: number) {
  for (let i = 0; i < n; i++) await emit(page, 'log-line', { time: '21:14:07', level: 'info', msg: `Zeile ${i}` });
}
async function readyInstance(page: Page) {
  const now = await page.evaluate(() => Date.now() / 1000);
  await emit(page, 'vastai-progress', progress({
    vastai_state: 'ready', disk_usage: 62.4, start_date: now - 1234, gpu: 'RTX 4090', cpu_util: 31, gpu_util: 77, instance_id: 123456, detail: 'Pipeline läuft',
  }));
}
const openAdvanced = async (page: Page) => {
  await page.getByRole('button', { name: '▸ Erweitert' }).click();
  await page.getByLabel('Dashboard-URL').waitFor();
};

interface State {
  name: string;
  live?: boolean;
  setup: (page: Page) => Promise<void>;
}

const STATES: State[] = [
  { name: 'stopped', setup: async () => {} },
  {
    name: 'polling, instance booting, advanced open',
    setup: async (page) => {
      await emit(page, 'status-changed', status('polling', 'Warte auf Vast.ai-Instance...'));
      await emit(page, 'vastai-progress', progress({ vastai_state: 'starting', disk_usage: 12.5, detail: 'Lade Image', gpu: 'RTX 4090', cpu_util: 90 }));
      await openAdvanced(page);
      await log(page, 30);
    },
  },
  {
    name: 'streaming with instance, live card and transcripts, advanced open',
    live: true,
    setup: async (page) => {
      await emit(page, 'status-changed', status('streaming', 'Streaming aktiv', REMOTE));
      await emit(page, 'relay-meter', FLOWING);
      await readyInstance(page);
      await page.locator('.transcript').waitFor();
      await openAdvanced(page);
      await log(page, 60);
    },
  },
  {
    name: 'stalled with its cause, live card, error box',
    live: true,
    setup: async (page) => {
      await emit(page, 'status-changed', status('streaming', 'Streaming aktiv', REMOTE));
      await emit(page, 'relay-cause', { link: 'ingest', message: 'Ingest nimmt nichts an' });
      await emit(page, 'relay-meter', STALLED);
      await readyInstance(page);
      await page.locator('.transcript').waitFor();
      await page.getByRole('button', { name: 'Starten' }).click();
      await page.locator('.vastai-card .note[data-kind=error]').waitFor();
      await log(page, 60);
    },
  },
  {
    name: 'error, instance stop asking',
    live: true,
    setup: async (page) => {
      await emit(page, 'status-changed', status('error', 'ffmpeg-Fehler: Connection refused'));
      await readyInstance(page);
      await page.locator('.pipeline-card').waitFor();
      await page.getByRole('button', { name: 'Stoppen', exact: true }).click();
      await page.getByText('Instance wirklich stoppen? Die Übersetzung endet.').waitFor();
      await openAdvanced(page);
    },
  },
];

/** Whether the element's box lies inside the viewport and nothing covers its middle. */
async function inView(page: Page, selector: string) {
  return page.locator(selector).evaluate((el) => {
    const r = el.getBoundingClientRect();
    const inside = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth && r.height > 0;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { inside, uncovered: hit !== null && (el === hit || el.contains(hit)), box: [r.left, r.top, r.right, r.bottom].map(Math.round) };
  });
}

const SIZES = [
  { width: 520, height: 640 },
  { width: 480, height: 560 },
];
// What has to be in view: the mark with its word, the label, the rate or cause line and the bridge button.
const KEEP = ['.status-card .mark', '.status-card .label', '.status-card .meter', '.status-card .bridge'];

describe('layout: state and bridge button in view', () => {
  for (const size of SIZES) {
    for (const state of STATES) {
      it(`${state.name} at ${size.width} × ${size.height}`, async () => {
        world.pipeline.state.failStatus = false;
        world.pipeline.state.status = state.live ? LIVE_STATUS : { current_turn: 0 };
        world.pipeline.state.languages = LANGUAGES;
        const page = await openPage(world.browser, world.site.url, {
          get_config: { ok: { ...CONFIG, admin_pin: '1234', pipeline_url: world.pipeline.url } },
          start_vastai: { err: 'HTTP 503 Service Unavailable: ' },
        });
        await page.setViewportSize(size);
        await page.waitForFunction((v) => document.querySelector<HTMLInputElement>('.config input')?.value === v, CONFIG.local_rtmp);
        await state.setup(page);
        const tall = await page.evaluate(() => document.documentElement.scrollHeight > innerHeight);
        // Every state but the stopped page is taller than the window: the test does scroll.
        if (state.name !== 'stopped') assert.equal(tall, true, 'the page is taller than the window');
        for (const where of ['top', 'bottom'] as const) {
          await page.evaluate((w) => window.scrollTo(0, w === 'top' ? 0 : document.documentElement.scrollHeight), where);
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done(null))));
          for (const selector of KEEP) {
            const v = await inView(page, selector);
            assert.equal(v.inside, true, `${selector} scrolled ${where}: ${v.box}`);
            assert.equal(v.uncovered, true, `${selector} scrolled ${where} is covered: ${v.box}`);
          }
          await mkdir(ARTIFACTS, { recursive: true });
          const file = `layout-${size.width}x${size.height}-${STATES.indexOf(state)}-${where}.png`;
          await page.screenshot({ path: join(ARTIFACTS, file) });
        }
        await page.close();
      });
    }
  }
});

describe('layout: nothing moves under the pointer', () => {
  for (const size of SIZES) {
    it(`keeps the bridge button in its place as the cards and lines arrive, ${size.width} × ${size.height}`, async () => {
      world.pipeline.state.failStatus = false;
      world.pipeline.state.status = { current_turn: 0 };
      world.pipeline.state.languages = LANGUAGES;
      const page = await openPage(world.browser, world.site.url, { get_config: { ok: { ...CONFIG, pipeline_url: world.pipeline.url } } });
      await page.setViewportSize(size);
      await page.waitForFunction((v) => document.querySelector<HTMLInputElement>('.config input')?.value === v, CONFIG.local_rtmp);
      const where = () => page.locator('.status-card .bridge').boundingBox();
      const steps: [string, () => Promise<void>][] = [
        ['the bridge polls', () => emit(page, 'status-changed', status('polling', 'Warte auf Vast.ai-Instance...'))],
        ['the instance card', () => readyInstance(page)],
        ['the stream', () => emit(page, 'status-changed', status('streaming', 'Streaming aktiv', REMOTE))],
        ['the rate', () => emit(page, 'relay-meter', FLOWING)],
        ['a cause', () => emit(page, 'relay-cause', { link: 'dashboard', message: 'Dashboard nicht erreichbar — Stream läuft weiter' })],
        ['the live card', async () => {
          world.pipeline.state.status = { ...LIVE_STATUS, recent_transcript: [] };
          await page.locator('.pipeline-card').waitFor();
        }],
        ['transcript lines', async () => {
          world.pipeline.state.status = LIVE_STATUS;
          await page.locator('.transcript').waitFor();
        }],
        ['the stall', () => emit(page, 'relay-meter', STALLED)],
      ];
      for (const scroll of [0, 200]) {
        await page.evaluate((y) => window.scrollTo(0, y), scroll);
        assert.equal(await page.evaluate(() => scrollY), scroll);
        const start = await where();
        for (const [what, step] of steps) {
          await step();
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done(null))));
          assert.deepEqual(await where(), start, `after ${what}, scrolled to ${scroll}`);
        }
        // Again from the beginning for the second scroll position.
        await emit(page, 'status-changed', status('stopped', 'Beendet'));
        await emit(page, 'vastai-progress', progress({ vastai_state: 'off' }));
        world.pipeline.state.status = { current_turn: 0 };
        await page.locator('.pipeline-card').waitFor({ state: 'detached', timeout: 10_000 });
        // The open settings make the short page long enough to scroll.
        if (scroll === 0) await openAdvanced(page);
      }
      await page.close();
    });
  }
});
