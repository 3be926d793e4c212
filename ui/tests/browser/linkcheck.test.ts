// The link checklist in Chromium: its states (running, every mark, an error, dropped
// after a settings edit), in both colour schemes, with screenshots and the
// accessibility scan of each state.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import axe from 'axe-core';
import type { Page } from 'playwright-core';
import { ARTIFACTS, calls, CONFIG, openPage, settle, useWorld } from './harness.mjs';

const world = useWorld();

const RESULT = [
  { name: 'local_server', ok: true, message: 'RTMP-Server antwortet auf 127.0.0.1:1935 (eigener Server: nginx, PID 4242)', ms: 4 },
  { name: 'obs', ok: true, warn: true, ms: 3012,
    message: 'Video und Audio von OBS, kein Keyframe in 3,0 s — in OBS das Keyframe-Intervall auf 2 s stellen (jeder Neustart wartet auf einen Keyframe)' },
  { name: 'ffmpeg', ok: true, message: 'ffmpeg 5.1.6-0+deb12u1 (/usr/bin/ffmpeg)', ms: 41 },
  { name: 'dashboard', ok: false, message: 'Bridge-Token abgelehnt (401)', ms: 22 },
  { name: 'admin_pin', ok: true, message: 'Admin-PIN angenommen — Vast.ai: ready', ms: 21 },
  { name: 'ingest', ok: null, message: 'nicht geprüft: das Dashboard nennt keinen Ingest (siehe Dashboard)', ms: 0 },
  { name: 'pipeline', ok: true, message: 'Pipeline antwortet — Turn 42, Sprachen: Deutsch, English', ms: 13 },
];
const ALL_WELL = RESULT.map((l) => ({ ...l, ok: true, warn: undefined }));

const WCAG_21_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

async function scan(page: Page) {
  await page.addScriptTag({ content: axe.source });
  const result = (await page.evaluate(
    (tags) => (window as any).axe.run(document, { runOnly: { type: 'tag', values: tags } }),
    WCAG_21_AA,
  )) as axe.AxeResults;
  const found = result.violations.map(
    (v) => `${v.id}: ${v.help}\n${v.nodes.map((n) => `  ${n.target.join(' ')}: ${n.failureSummary}`).join('\n')}`,
  );
  assert.deepEqual(found, []);
  // The marks and messages were looked at for contrast.
  const contrast = result.passes.find((r) => r.id === 'color-contrast');
  const checked = contrast?.nodes.map((n) => n.target.join(' ')) ?? [];
  assert.ok(checked.some((t) => t.includes('.message')), checked.join('\n'));
}

// Each line as shown: its mark, the check's name and the message (the spoken word is
// visually hidden and read separately).
const lines = (page: Page) =>
  page.locator('.link-check li').evaluateAll((items) =>
    items.map((li) => ['.mark', '.name', '.message'].map((c) => (li.querySelector(c) as HTMLElement).innerText).join(' ')),
  );

for (const scheme of ['light', 'dark'] as const) {
  describe(`link checklist, ${scheme}`, () => {
    it('while it runs: the button is disabled and says so', async () => {
      const page = await openPage(world.browser, world.site.url, { check_links: { hold: true } }, { colorScheme: scheme });
      await page.getByRole('button', { name: 'Verbindungen prüfen' }).click();
      const busy = page.getByRole('button', { name: 'Prüfe Verbindungen...' });
      await busy.waitFor();
      assert.equal(await busy.isDisabled(), true);
      await page.locator('.link-check').screenshot({ path: join(ARTIFACTS, `linkcheck-running-${scheme}.png`) });
      await scan(page);
      await settle(page, 'check_links', { ok: ALL_WELL });
      await page.getByRole('button', { name: 'Verbindungen prüfen' }).waitFor();
      await page.close();
    });

    it('every mark as a symbol and a word, never colour alone', async () => {
      const page = await openPage(world.browser, world.site.url, { check_links: { ok: RESULT } }, { colorScheme: scheme });
      await page.getByRole('button', { name: 'Verbindungen prüfen' }).click();
      await page.locator('.link-check li').nth(6).waitFor();
      assert.deepEqual(await lines(page), [
        '✓ Lokaler RTMP-Server RTMP-Server antwortet auf 127.0.0.1:1935 (eigener Server: nginx, PID 4242)',
        '✓ OBS Video und Audio von OBS, kein Keyframe in 3,0 s — in OBS das Keyframe-Intervall auf 2 s stellen (jeder Neustart wartet auf einen Keyframe)',
        '✓ ffmpeg ffmpeg 5.1.6-0+deb12u1 (/usr/bin/ffmpeg)',
        '✗ Dashboard Bridge-Token abgelehnt (401)',
        '✓ Admin-PIN Admin-PIN angenommen — Vast.ai: ready',
        '– Ingest nicht geprüft: das Dashboard nennt keinen Ingest (siehe Dashboard)',
        '✓ Pipeline Pipeline antwortet — Turn 42, Sprachen: Deutsch, English',
      ]);
      // Symbols and words differ per mark; the warning's mark has its own colour and word.
      const marks = await page.locator('.link-check .mark').evaluateAll((els) => els.map((e) => getComputedStyle(e).color));
      assert.notEqual(marks[0], marks[1]);
      assert.notEqual(marks[0], marks[3]);
      const spoken = await page.getByRole('list', { name: 'Ergebnis der Verbindungsprüfung' }).textContent();
      for (const word of ['in Ordnung:', 'in Ordnung, mit Warnung:', 'Fehler:', 'nicht geprüft:']) assert.ok(spoken!.includes(word), word);
      assert.equal(await page.locator('.link-check .summary').innerText(), '1 Fehler, 1 nicht geprüft, 1 mit Warnung');
      await page.locator('.link-check').screenshot({ path: join(ARTIFACTS, `linkcheck-result-${scheme}.png`) });
      await scan(page);
      await page.close();
    });

    it('all well, run again, and dropped once a setting is edited', async () => {
      const page = await openPage(world.browser, world.site.url, { check_links: { ok: ALL_WELL } }, { colorScheme: scheme });
      await page.getByRole('button', { name: 'Verbindungen prüfen' }).click();
      await page.locator('.link-check .summary').getByText('Alle Verbindungen in Ordnung').waitFor();
      await page.getByRole('button', { name: 'Verbindungen prüfen' }).click();
      await page.waitForFunction(() => (window as any).__test.calls.filter((c: { cmd: string }) => c.cmd === 'check_links').length === 2);
      await page.locator('.link-check li').nth(6).waitFor();
      await page.locator('.link-check').screenshot({ path: join(ARTIFACTS, `linkcheck-allwell-${scheme}.png`) });
      await scan(page);
      await page.getByLabel('Lokale OBS-RTMP-URL').fill(`${CONFIG.local_rtmp}2`);
      await page.locator('.link-check li').first().waitFor({ state: 'detached' });
      assert.equal((await calls(page)).filter((c: { cmd: string }) => c.cmd === 'check_links').length, 2);
      await page.close();
    });

    it("the core's error instead of a list", async () => {
      const err = 'Befehl `check_links` nicht ausgeführt: die Anwendung wird beendet';
      const page = await openPage(world.browser, world.site.url, { check_links: { err } }, { colorScheme: scheme });
      await page.getByRole('button', { name: 'Verbindungen prüfen' }).click();
      const alert = page.locator('.link-check').getByRole('alert');
      assert.equal(await alert.innerText(), err);
      await page.locator('.link-check').screenshot({ path: join(ARTIFACTS, `linkcheck-error-${scheme}.png`) });
      await scan(page);
      await page.close();
    });
  });
}
