// The status card from one table: what the bridge says, what the meter measured and
// which link the supervisor blames decide the colour, the label, the line under it and
// whether a screen reader is interrupted. Every row in both colour schemes, with the
// accessibility scan; the card's height is the same in every row.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import axe from 'axe-core';
import type { Page } from 'playwright-core';
import { emit, openPage, status, useWorld } from './harness.mjs';

const world = useWorld();

const REMOTE = 'rtmp://127.0.0.1:1936/live/abc';
type Meter = { state: string; source_bps: number; ingest_bps: number; silent_s: number; lag_s: number; source: string; message: string };
const meter = (state: string, message: string, over: Partial<Meter> = {}): Meter => ({
  state, source_bps: 0, ingest_bps: 0, silent_s: 0, lag_s: 0, source: 'server', message, ...over,
});
const FLOWING = meter('flowing', 'OBS 6,1 Mbit/s → Ingest 6,1 Mbit/s', { source_bps: 6_100_000, ingest_bps: 6_080_000 });
const FLOWING_2 = meter('flowing', 'OBS 6,2 Mbit/s → Ingest 6,0 Mbit/s', { source_bps: 6_200_000, ingest_bps: 6_000_000 });
const CONNECTING = meter('connecting', 'Verbinde mit dem Ingest...');
const LAGGING = meter('lagging', 'Upload zu langsam — Ingest erhält 58 % · 12 s hinter Live', { lag_s: 12.4 });
const STALLED = meter('stalled', 'Keine Daten beim Ingest seit 7 s', { source_bps: 6_100_000, silent_s: 7 });
const UNKNOWN = meter('unknown', 'Keine Messwerte — Stream wird nicht überwacht');
const cause = (link: string, message: string) => ({ link, message });

// Where the row starts from: a run's first wait, the stream going well, or a break open.
type From = 'stopped' | 'polling' | 'live' | 'broken';
type Step = { state: string; meter?: Meter | null; cause?: { link: string; message: string } | null };
const FROM: Record<From, Step[]> = {
  stopped: [],
  polling: [{ state: 'polling' }],
  live: [{ state: 'polling' }, { state: 'streaming', meter: FLOWING }],
  broken: [{ state: 'polling' }, { state: 'streaming', meter: FLOWING }, { state: 'streaming', meter: STALLED, cause: cause('ingest', 'Ingest nimmt nichts an') }],
};

const TONE_RGB: Record<string, string> = {
  green: 'rgb(4, 120, 87)',
  amber: 'rgb(245, 158, 11)',
  neutral: 'rgb(75, 85, 99)',
  red: 'rgb(220, 38, 38)',
  off: 'rgb(156, 163, 175)',
  none: 'rgba(0, 0, 0, 0)',
};

interface Row {
  from: From;
  bridge: string;
  meter: Meter | null;
  cause: { link: string; message: string } | null;
  tone: keyof typeof TONE_RGB;
  word: string;
  label: string;
  line: string;
  announced: 'alert' | 'polite' | null;
}

const ROWS: Row[] = [
  { from: 'polling', bridge: 'stopped', meter: null, cause: null, tone: 'off', word: 'AUS', label: 'Gestoppt', line: '', announced: 'polite' },
  { from: 'stopped', bridge: 'polling', meter: null, cause: null, tone: 'amber', word: 'WARTET', label: 'Wartet auf Vast.ai', line: '', announced: 'polite' },
  { from: 'stopped', bridge: 'polling', meter: null, cause: cause('instance', 'Wartet auf Vast.ai'), tone: 'amber', word: 'WARTET', label: 'Wartet auf Vast.ai', line: '', announced: 'polite' },
  { from: 'live', bridge: 'polling', meter: null, cause: cause('obs', 'OBS sendet nicht an live/event'), tone: 'amber', word: 'WARTET', label: 'OBS sendet nicht an live/event', line: '', announced: 'alert' },
  { from: 'live', bridge: 'polling', meter: null, cause: cause('dashboard', 'Dashboard nicht erreichbar'), tone: 'amber', word: 'WARTET', label: 'Dashboard nicht erreichbar', line: '', announced: 'alert' },
  { from: 'polling', bridge: 'streaming', meter: null, cause: null, tone: 'amber', word: 'VERBINDET', label: 'Verbinde mit dem Ingest...', line: '', announced: 'polite' },
  { from: 'polling', bridge: 'streaming', meter: CONNECTING, cause: null, tone: 'amber', word: 'VERBINDET', label: 'Verbinde mit dem Ingest...', line: CONNECTING.message, announced: 'polite' },
  { from: 'polling', bridge: 'streaming', meter: FLOWING, cause: null, tone: 'green', word: 'LIVE', label: 'Stream aktiv', line: FLOWING.message, announced: 'polite' },
  { from: 'live', bridge: 'streaming', meter: FLOWING_2, cause: null, tone: 'green', word: 'LIVE', label: 'Stream aktiv', line: FLOWING_2.message, announced: null },
  { from: 'broken', bridge: 'streaming', meter: FLOWING, cause: cause('none', ''), tone: 'green', word: 'LIVE', label: 'Stream aktiv', line: FLOWING.message, announced: 'alert' },
  {
    from: 'live', bridge: 'streaming', meter: FLOWING, cause: cause('dashboard', 'Dashboard nicht erreichbar — Stream läuft weiter'),
    tone: 'green', word: 'LIVE', label: 'Dashboard nicht erreichbar — Stream läuft weiter', line: FLOWING.message, announced: 'polite',
  },
  { from: 'live', bridge: 'streaming', meter: LAGGING, cause: null, tone: 'amber', word: 'VERZUG', label: 'Upload zu langsam', line: LAGGING.message, announced: 'alert' },
  { from: 'live', bridge: 'streaming', meter: STALLED, cause: null, tone: 'amber', word: 'STÖRUNG', label: 'Ingest erhält keine Daten', line: STALLED.message, announced: 'alert' },
  {
    from: 'live', bridge: 'streaming', meter: STALLED, cause: cause('ingest', 'Ingest nimmt nichts an'),
    tone: 'amber', word: 'STÖRUNG', label: 'Ingest nimmt nichts an', line: STALLED.message, announced: 'alert',
  },
  { from: 'live', bridge: 'streaming', meter: UNKNOWN, cause: null, tone: 'neutral', word: 'UNGEPRÜFT', label: 'Stream ohne Messwerte', line: UNKNOWN.message, announced: 'alert' },
  { from: 'polling', bridge: 'error', meter: null, cause: null, tone: 'red', word: 'FEHLER', label: 'Fehler', line: '', announced: 'alert' },
  { from: 'live', bridge: 'error', meter: null, cause: cause('ingest', 'Ingest nicht erreichbar'), tone: 'red', word: 'FEHLER', label: 'Ingest nicht erreichbar', line: '', announced: 'alert' },
  { from: 'polling', bridge: 'rebooting', meter: null, cause: null, tone: 'none', word: 'UNBEKANNT', label: '', line: '', announced: 'polite' },
];

const MESSAGE: Record<string, string> = {
  stopped: 'Beendet', polling: 'Warte auf Vast.ai-Instance...', streaming: 'Stream aktiv', // Longer than the card is wide: the card keeps its height all the same.
  error: 'ffmpeg-Fehler: posix_spawn „/Applications/Quorvel Bridge.app/Contents/MacOS/ffmpeg-aarch64-apple-darwin“: Permission denied', rebooting: 'Neustart',
};

/** Applies a state as the core would send it; the status only when it changes, since each status ends the meter's reading. */
async function apply(page: Page, shown: string, s: Step): Promise<string> {
  if (s.state !== shown) await emit(page, 'status-changed', status(s.state, MESSAGE[s.state], s.state === 'streaming' ? REMOTE : null));
  if (s.cause) await emit(page, 'relay-cause', s.cause);
  if (s.meter) await emit(page, 'relay-meter', s.meter);
  // Past the page's effects and the next frame: the card shows this step.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  return s.state;
}

/** Records what is put into the card's live regions from now on. */
async function recordAnnouncements(page: Page) {
  // As a string: the test's TypeScript loader would wrap named functions in a helper the page lacks.
  await page.evaluate(`(() => {
    window.__said = [];
    const card = document.querySelector('.status-card');
    const regions = () => card.querySelectorAll('[role=alert], [role=status]');
    const seen = new Map([...regions()].map((el) => [el, el.textContent ?? '']));
    new MutationObserver(() => {
      for (const el of regions()) {
        const text = el.textContent ?? '';
        if (text !== '' && seen.get(el) !== text) window.__said.push({ role: el.getAttribute('role'), text });
        seen.set(el, text);
      }
    }).observe(card, { subtree: true, childList: true, characterData: true });
  })()`);
}
const said = (page: Page) =>
  page.evaluate(() => (window as any).__said.map((s: any) => ({ role: s.role, text: s.text }))) as Promise<{ role: string; text: string }[]>;

const heights: Record<string, number> = {};

describe('status card table', () => {
  for (const scheme of ['light', 'dark'] as const) {
    for (const row of ROWS) {
      const name = `${row.from} → ${row.bridge} / ${row.meter?.state ?? '–'} / ${row.cause?.link ?? '–'} (${scheme})`;
      it(name, async () => {
        const page = await openPage(world.browser, world.site.url, {}, { colorScheme: scheme });
        let shown = 'stopped';
        for (const step of FROM[row.from]) shown = await apply(page, shown, step);
        await recordAnnouncements(page);
        await apply(page, shown, { state: row.bridge, meter: row.meter, cause: row.cause });

        const card = page.locator('.status-card');
        assert.equal(await card.getAttribute('data-tone'), row.tone);
        assert.equal(await card.locator('.mark').evaluate((el) => getComputedStyle(el).backgroundColor), TONE_RGB[row.tone]);
        // Never colour alone: a shape and a word go with it.
        assert.equal(await card.locator('.mark svg *').count() > 0, true);
        assert.equal(await card.locator('.mark .word').innerText(), row.word);
        assert.equal(await card.locator('.label').innerText(), row.label);
        assert.equal(await card.locator('.meter').innerText(), row.line);
        // The supervisor's "Stream aktiv" stays only while the ingest takes the stream.
        const message = row.bridge === 'streaming' && row.tone !== 'green' ? 'Weiterleitung läuft' : MESSAGE[row.bridge];
        assert.equal(await card.locator('.message').innerText(), message);
        const onCard = await card.innerText();
        assert.equal(onCard.includes('Stream aktiv'), row.tone === 'green', onCard);

        const expected = row.label === '' ? row.word : `${row.word}: ${row.label}`;
        const heard = await said(page);
        // The mark's word is in capitals on screen only; it is read as written.
        const upper = (t: string) => t.toUpperCase();
        // A break interrupts at once; a cause that follows it is added politely. What
        // is heard last is what the card says.
        if (row.announced === null) assert.deepEqual(heard, []);
        else {
          assert.equal(upper(heard.at(-1)?.text ?? ''), upper(expected), JSON.stringify(heard));
          assert.equal(heard.some((h) => h.role === 'alert'), row.announced === 'alert', JSON.stringify(heard));
        }
        // The rate is never read out.
        for (const h of heard) assert.equal(h.text.includes('Mbit/s'), false, h.text);

        const box = await card.boundingBox();
        heights[`${scheme}: ${name}`] = box!.height;

        await page.addScriptTag({ content: axe.source });
        const result = (await page.evaluate(
          () => (window as any).axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } }),
        )) as axe.AxeResults;
        const found = result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
        assert.deepEqual(found, []);
        const checked = result.passes.find((r) => r.id === 'color-contrast')?.nodes.map((n) => n.target.join(' ')) ?? [];
        assert.ok(checked.some((t) => t.includes('.word')), 'the mark\'s word was checked for contrast');
        await page.close();
      });
    }
  }

  it('keeps the card at one height in every row', () => {
    const all = Object.values(heights);
    assert.equal(all.length, ROWS.length * 2);
    assert.deepEqual([...new Set(all)], [all[0]], JSON.stringify(heights, null, 1));
  });
});
