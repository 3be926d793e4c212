// How the page speaks to assistive technology and the keyboard: an axe scan of
// every state the page can be in, in both colour schemes, and the keyboard paths.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import axe from 'axe-core';
import type { Page } from 'playwright-core';
import { ARTIFACTS, calls, CONFIG, emit, openPage, progress, settle, status, type Answer, useWorld } from './harness.mjs';

const world = useWorld({ pipeline: true });

const WCAG_21_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];


const PIPELINE_STATUS = {
  current_turn: 42,
  translations_per_lang: { de: 40, en: 38, uk: 12 },
  listener_counts: { en: 5, uk: 2 },
  recent_transcript: ['Guten Abend und willkommen.', 'Wir beginnen mit dem ersten Punkt.'],
};
const LANGUAGES = {
  languages: [
    { code: 'de', name: 'Deutsch' },
    { code: 'en', name: 'English' },
    { code: 'uk', name: 'Українська' },
  ],
};

/** Enough lines of every level (and an unknown one) that the log box scrolls. */
async function fillLog(page: Page) {
  await page.evaluate(() => {
    const levels = ['info', 'ok', 'warn', 'error', 'debug'];
    for (let i = 0; i < 40; i++) {
      const level = levels[i % levels.length];
      (window as any).__test.emit('log-line', { time: '21:14:07', level, msg: `Meldung ${i} (${level})` });
    }
  });
}

interface Scenario {
  name: string;
  answers?: Record<string, Answer>;
  pipeline?: boolean;
  setup: (page: Page) => Promise<void>;
}

// Every state the page can be in. Each scenario ends with what it is about on screen.
const SCENARIOS: Scenario[] = [
  { name: 'stopped', setup: async () => {} },
  {
    name: 'stopped, pointer over "Stoppen"',
    setup: async (page) => {
      await page.getByRole('button', { name: 'Stoppen' }).hover();
    },
  },
  {
    name: 'stopped, advanced settings open',
    setup: async (page) => {
      await page.getByRole('button', { name: '▸ Erweitert' }).click();
      await page.getByLabel('Dashboard-URL').waitFor();
    },
  },
  {
    name: 'polling, advanced settings open (fields disabled)',
    setup: async (page) => {
      await emit(page, 'status-changed', status('polling', 'Warte auf Vast.ai-Instance …'));
      await page.getByRole('button', { name: '▸ Erweitert' }).click();
      await page.getByLabel('Dashboard-URL').waitFor();
    },
  },
  {
    name: 'streaming with instance ready and pipeline card',
    pipeline: true,
    setup: async (page) => {
      await emit(page, 'status-changed', status('streaming', 'Streaming aktiv', 'rtmp://127.0.0.1:1936/live/abc'));
      const now = await page.evaluate(() => Date.now() / 1000);
      await emit(page, 'vastai-progress', progress({
        vastai_state: 'ready', disk_usage: 62.4, start_date: now - 1234, gpu: 'RTX 4090', cpu_util: 31, gpu_util: 77,
        instance_id: 123456, detail: 'Pipeline läuft',
      }));
      await page.locator('.lang-row').nth(2).waitFor();
      await page.locator('.transcript').waitFor();
    },
  },
  {
    name: 'streaming, nothing reaching the ingest (amber rate line)',
    setup: async (page) => {
      await emit(page, 'status-changed', status('streaming', 'Streaming aktiv', 'rtmp://127.0.0.1:1936/live/abc'));
      await emit(page, 'relay-meter', {
        state: 'stalled', source_bps: 6_100_000, ingest_bps: 0, silent_s: 4, message: 'Keine Daten beim Ingest seit 4 s',
      });
      await page.locator('.status-card .meter').waitFor();
    },
  },
  {
    name: 'bridge error with the error box',
    answers: { stop_bridge: { err: 'ffmpeg beendet (Code 1)' } },
    setup: async (page) => {
      await emit(page, 'status-changed', status('error', 'ffmpeg-Fehler: Connection refused'));
      await page.getByRole('button', { name: 'Bridge stoppen' }).click();
      await page.locator('.error-box').waitFor();
    },
  },
  {
    name: 'unknown bridge state',
    setup: async (page) => {
      await emit(page, 'status-changed', status('rebooting', 'Neustart'));
      await page.getByRole('button', { name: 'Bridge stoppen' }).waitFor();
    },
  },
  {
    name: 'instance stop asking, export result and save confirmation shown',
    answers: { export_report: { ok: '/home/op/Desktop/quorvel-report-s1.md' } },
    pipeline: true,
    setup: async (page) => {
      await emit(page, 'status-changed', status('streaming', 'Streaming aktiv', 'rtmp://127.0.0.1:1936/live/abc'));
      await page.locator('.pipeline-card').waitFor();
      await page.getByRole('button', { name: '📋 Report exportieren' }).click();
      await page.locator('.export .note').waitFor();
      await page.getByRole('button', { name: '▸ Erweitert' }).click();
      await page.getByRole('button', { name: 'Erweiterte Einstellungen speichern' }).click();
      await page.locator('.save .note').waitFor();
      await page.getByRole('button', { name: 'Stoppen', exact: true }).click();
      await page.getByRole('button', { name: 'Ja, stoppen' }).waitFor();
    },
  },
  {
    name: 'errors at the buttons, instance last seen',
    answers: { export_report: { err: '/status: Connection refused' }, start_vastai: { err: 'HTTP 503 Service Unavailable: ' } },
    pipeline: true,
    setup: async (page) => {
      await emit(page, 'status-changed', status('polling', 'Warte auf Vast.ai-Instance...'));
      await emit(page, 'vastai-progress', progress({ vastai_state: 'ready', disk_usage: 62.4, gpu: 'RTX 4090' }));
      await emit(page, 'status-changed', status('stopped', 'Beendet'));
      await page.locator('.vastai-card .seen').waitFor();
      await page.locator('.pipeline-card').waitFor();
      await page.getByRole('button', { name: '📋 Report exportieren' }).click();
      await page.locator('.export .note[role=alert]').waitFor();
      await page.getByRole('button', { name: 'Starten' }).click();
      await page.locator('.vastai-card .note[role=alert]').waitFor();
    },
  },
  {
    name: 'instance booting',
    setup: async (page) => {
      const now = await page.evaluate(() => Date.now() / 1000);
      await emit(page, 'vastai-progress', progress({
        vastai_state: 'starting', disk_usage: 12.5, start_date: now - 300, gpu: 'RTX 4090', cpu_util: 98.5,
        instance_id: 4711, detail: 'Lade Image',
      }));
      await page.locator('.vastai-card .stats').waitFor();
    },
  },
  {
    name: 'instance and report commands in flight (buttons disabled)',
    answers: { start_vastai: { hold: true }, export_report: { hold: true } },
    pipeline: true,
    setup: async (page) => {
      await page.locator('.pipeline-card').waitFor();
      await page.getByRole('button', { name: 'Starten' }).click();
      await page.getByRole('button', { name: '📋 Report exportieren' }).click();
      await page.getByRole('button', { name: 'Exportiere...' }).waitFor();
    },
  },
];

describe('accessibility scan (WCAG 2.1 A and AA)', () => {
  for (const scheme of ['light', 'dark'] as const) {
    for (const scenario of SCENARIOS) {
      it(`${scenario.name}, ${scheme}: no violations`, async () => {
        world.pipeline.state.failStatus = false;
        world.pipeline.state.status = scenario.pipeline ? PIPELINE_STATUS : { current_turn: 0 };
        world.pipeline.state.languages = LANGUAGES;
        const cfg = { ...CONFIG, admin_pin: '1234', pipeline_url: world.pipeline.url };
        const page = await openPage(world.browser, world.site.url, { get_config: { ok: cfg }, ...scenario.answers }, { colorScheme: scheme });
        await page.waitForFunction((v) => document.querySelector<HTMLInputElement>('.config input')?.value === v, cfg.local_rtmp);
        await fillLog(page);
        await scenario.setup(page);
        // At the top nothing lies under the card that stays there, so axe can decide every contrast.
        await page.evaluate(() => window.scrollTo(0, 0));

        await page.addScriptTag({ content: axe.source });
        const result = await page.evaluate(
          (tags) => (window as any).axe.run(document, { runOnly: { type: 'tag', values: tags } }),
          WCAG_21_AA,
        ) as axe.AxeResults;
        const found = result.violations.map(
          (v) => `${v.id}: ${v.help}\n${v.nodes.map((n) => `  ${n.target.join(' ')}: ${n.failureSummary}`).join('\n')}`,
        );
        assert.deepEqual(found, []);

        // The scan looked at the page as shown: the contrast rule covered the visible
        // log lines, whose levels cycle, so five in a row hold every level.
        const contrast = result.passes.find((r) => r.id === 'color-contrast');
        const checked = contrast?.nodes.map((n) => n.target.join(' ')) ?? [];
        assert.ok(checked.filter((t) => t.includes('.level')).length >= 5, checked.join('\n'));
        // Lines scrolled out of the log box are left undecided by axe; they share the visible lines' styles.
        const unsure = result.incomplete
          .filter((r) => r.id === 'color-contrast')
          .flatMap((r) => r.nodes.map((n) => n.target.join(' ')))
          .filter((t) => !t.startsWith('.line:'));
        assert.deepEqual(unsure, [], 'contrast undecided outside the log');
        await page.close();
      });
    }
  }
});

const activeText = (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement | null)?.innerText ?? null);

describe('keyboard and announcements', () => {
  it('keeps the focus on the bridge button to "Bridge stoppen", and after the stop on no button that connects', async () => {
    const page = await openPage(world.browser, world.site.url, { start_bridge: { hold: true }, stop_bridge: { hold: true } });
    const bridge = page.locator('.status-card .bridge');
    await page.getByRole('button', { name: 'Bridge verbinden' }).waitFor();
    await bridge.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Bridge verbinden' }).and(page.locator(':disabled')).waitFor();
    await settle(page, 'start_bridge', { ok: null });
    await emit(page, 'status-changed', status('polling', 'Warte auf Vast.ai-Instance …'));
    await page.getByRole('button', { name: 'Bridge stoppen' }).and(page.locator(':enabled')).waitFor();
    assert.equal(await activeText(page), 'Bridge stoppen');
    // Focus reached by the keyboard shows a ring, not only a colour.
    assert.equal(await bridge.evaluate((el) => el.matches(':focus-visible')), true);
    assert.equal(await bridge.evaluate((el) => getComputedStyle(el).outlineStyle), 'solid');
    await mkdir(ARTIFACTS, { recursive: true });
    await page.locator('.status-card').screenshot({ path: join(ARTIFACTS, 'focus-bridge-button.png') });

    await page.keyboard.press('Enter');
    await settle(page, 'stop_bridge', { ok: null });
    await page.waitForFunction(() => document.activeElement?.id === 'status-label');
    await emit(page, 'status-changed', status('stopped', 'Gestoppt'));
    await page.getByRole('button', { name: 'Bridge verbinden' }).and(page.locator(':enabled')).waitFor();
    // The focus is on the card's label: a second Enter does not connect again.
    assert.equal(await activeText(page), 'Gestoppt');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    assert.deepEqual((await calls(page)).map((c) => c.cmd), ['get_config', 'start_bridge', 'stop_bridge']);
    // Tab goes on from there to the button, for an operator who means it.
    await page.keyboard.press('Tab');
    assert.equal(await activeText(page), 'Bridge verbinden');
    await page.close();
  });

  it('keeps the focus on "Bridge stoppen" when the stop fails', async () => {
    const page = await openPage(world.browser, world.site.url, { stop_bridge: { err: 'Bridge läuft nicht' } });
    await emit(page, 'status-changed', status('polling', 'Warte auf Vast.ai-Instance …'));
    await page.getByRole('button', { name: 'Bridge stoppen' }).focus();
    await page.keyboard.press('Enter');
    await page.locator('.error-box').waitFor();
    assert.equal(await activeText(page), 'Bridge stoppen');
    await page.close();
  });

  for (const [name, cmd] of [
    ['Starten', 'start_vastai'],
    ['Stoppen', 'stop_vastai'],
    ['📋 Report exportieren', 'export_report'],
  ]) {
    it(`returns the focus to "${name}" once its command is done`, async () => {
      // Nobody listens: the instance stop needs no confirmation.
      world.pipeline.state.status = { ...PIPELINE_STATUS, listener_counts: {} };
      const page = await openPage(world.browser, world.site.url, {
        get_config: { ok: { ...CONFIG, admin_pin: '1234', pipeline_url: world.pipeline.url } },
        [cmd]: { hold: true },
      });
      const button = page.getByRole('button', { name });
      await button.and(page.locator(':enabled')).waitFor();
      await button.focus();
      await page.keyboard.press('Enter');
      await page.locator('button:disabled').first().waitFor();
      await settle(page, cmd, { err: 'HTTP 503 Service Unavailable: ' });
      await page.getByRole('alert').waitFor();
      await button.and(page.locator(':enabled')).waitFor();
      assert.equal(await activeText(page), name);
      await page.close();
    });
  }

  it('leaves the focus where the operator moved it while a command ran', async () => {
    const page = await openPage(world.browser, world.site.url, { start_bridge: { hold: true } });
    await page.getByRole('button', { name: 'Bridge verbinden' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Bridge verbinden' }).and(page.locator(':disabled')).waitFor();
    await page.getByRole('button', { name: '▸ Erweitert' }).focus();
    await settle(page, 'start_bridge', { ok: null });
    await page.getByRole('button', { name: 'Bridge verbinden' }).and(page.locator(':enabled')).waitFor();
    assert.equal(await activeText(page), '▸ Erweitert');
    await page.close();
  });

  it('shows a focus ring on every control reached with Tab', async () => {
    world.pipeline.state.status = PIPELINE_STATUS;
    world.pipeline.state.languages = LANGUAGES;
    const page = await openPage(world.browser, world.site.url, {
      get_config: { ok: { ...CONFIG, admin_pin: '1234', pipeline_url: world.pipeline.url } },
    });
    await page.locator('.pipeline-card').waitFor();
    await page.getByRole('button', { name: '▸ Erweitert' }).click();
    await page.getByLabel('Dashboard-URL').waitFor();
    await page.locator('body').click({ position: { x: 1, y: 1 } });
    const seen: { name: string; outline: string; width: string }[] = [];
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press('Tab');
      const f = await page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        if (!el || el === document.body) return null;
        const s = getComputedStyle(el);
        const name = el.getAttribute('aria-labelledby') ? 'log' : el.closest('label')?.querySelector('span')?.textContent ?? el.innerText;
        return { name: name.trim(), outline: s.outlineStyle, width: s.outlineWidth };
      });
      if (!f || seen.some((s) => s.name === f.name)) break;
      seen.push(f);
    }
    assert.deepEqual(seen.map((s) => s.name), [
      'Bridge verbinden',
      '📋 Report exportieren',
      'Lokale OBS-RTMP-URL',
      '▾ Erweitert',
      'Dashboard-URL',
      'Bridge-Token',
      'Admin-PIN (für Vast.ai Start/Stop)',
      'ffmpeg-Pfad (leer = mitgeliefertes ffmpeg)',
      'Erweiterte Einstellungen speichern',
      'Verbindungen prüfen',
      'Starten',
      'Stoppen',
      'log',
    ]);
    for (const s of seen) {
      assert.equal(s.outline, 'solid', s.name);
      assert.ok(parseFloat(s.width) >= 2, `${s.name}: ${s.width}`);
    }
    await page.close();
  });

  it('announces through roles and states: toggle, status card and error box', async () => {
    const page = await openPage(world.browser, world.site.url, { start_bridge: { err: 'Ungültige RTMP-URL' } });
    const toggle = page.getByRole('button', { name: /Erweitert$/ });
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    const controls = await toggle.getAttribute('aria-controls');
    assert.ok(controls);
    await toggle.focus();
    await page.keyboard.press('Space');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    assert.equal(await page.locator(`#${controls}`).getByLabel('Dashboard-URL').isVisible(), true);
    await page.keyboard.press('Enter');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.locator(`#${controls}`).isVisible(), false);

    // The card is a region named by its label; a polite region beside it carries the changes.
    const card = page.getByRole('region', { name: 'Gestoppt' });
    assert.equal(await card.count(), 1);
    const polite = page.getByRole('status');
    assert.equal(await polite.count(), 1);
    await emit(page, 'status-changed', status('streaming', 'Streaming aktiv'));
    assert.equal(await polite.textContent(), 'Verbindet: Verbinde mit dem Ingest...');
    assert.equal(await page.getByRole('region', { name: 'Verbinde mit dem Ingest...' }).count(), 1);
    await emit(page, 'status-changed', status('stopped', 'Beendet'));

    await page.getByRole('button', { name: 'Bridge verbinden' }).click();
    const alert = page.getByRole('alert');
    assert.equal(await alert.innerText(), 'Ungültige RTMP-URL');
    await page.close();
  });
});
