// Results where the operator acted, marks for data that stopped coming, and the
// instance stop that asks first while a translation runs.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { ARTIFACTS, calls, CONFIG, emit, openPage, progress, settle, status, useWorld } from './harness.mjs';

const world = useWorld({ pipeline: true });

const REMOTE = 'rtmp://127.0.0.1:1936/live/abc';
const LIVE_STATUS = {
  current_turn: 42,
  translations_per_lang: { de: 40, en: 38, uk: 12 },
  listener_counts: { en: 5, uk: 2 },
  recent_transcript: ['Guten Abend und willkommen.', 'Wir beginnen mit dem ersten Punkt der Tagesordnung.'],
};
const LANGUAGES = { languages: [{ code: 'de', name: 'Deutsch' }, { code: 'en', name: 'English' }, { code: 'uk', name: 'Українська' }] };
const cfg = () => ({ ...CONFIG, admin_pin: '1234', pipeline_url: world.pipeline.url });
const cmds = async (page: Page) => (await calls(page)).map((c) => c.cmd);
const stopButton = (page: Page) => page.getByRole('button', { name: 'Stoppen', exact: true });

function live(statusReply: unknown = LIVE_STATUS) {
  world.pipeline.state.failStatus = false;
  world.pipeline.state.down = false;
  world.pipeline.state.status = statusReply;
  world.pipeline.state.languages = LANGUAGES;
}

describe('the instance stop', () => {
  for (const [why, setup] of [
    ['while the bridge streams', async (page: Page) => {
      world.pipeline.state.status = { ...LIVE_STATUS, listener_counts: {} };
      await emit(page, 'status-changed', status('streaming', 'Streaming aktiv', REMOTE));
    }],
    ['while the pipeline reports listeners, bridge stopped', async () => {}],
  ] as const) {
    it(`asks in place ${why}; a second click on the same spot cancels`, async () => {
      live();
      const page = await openPage(world.browser, world.site.url, { get_config: { ok: cfg() }, stop_vastai: { hold: true } });
      await stopButton(page).and(page.locator(':enabled')).waitFor();
      await page.locator('.pipeline-card').waitFor();
      await setup(page);
      await stopButton(page).scrollIntoViewIfNeeded();
      const first = (await stopButton(page).boundingBox())!;
      const middle = { x: first.x + first.width / 2, y: first.y + first.height / 2 };
      await page.mouse.click(middle.x, middle.y);
      const question = page.getByText('Instance wirklich stoppen? Die Übersetzung endet.');
      await question.waitFor();
      const confirm = page.getByRole('button', { name: 'Ja, stoppen' });
      const box = (await confirm.boundingBox())!;
      const overlaps = box.x < first.x + first.width && first.x < box.x + box.width && box.y < first.y + first.height && first.y < box.y + box.height;
      assert.equal(overlaps, false, 'the confirming button lies where "Stoppen" was');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Abbrechen');
      assert.deepEqual(await cmds(page), ['get_config']);

      // A double click's second half lands on the old spot: it cancels.
      await page.mouse.click(middle.x, middle.y);
      await question.waitFor({ state: 'detached' });
      assert.deepEqual(await cmds(page), ['get_config']);
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Stoppen');

      // Escape cancels too; the confirming button stops.
      await stopButton(page).click();
      await page.keyboard.press('Escape');
      await question.waitFor({ state: 'detached' });
      await stopButton(page).click();
      await confirm.click();
      await page.waitForFunction(() => (window as any).__test.calls.some((c: any) => c.cmd === 'stop_vastai'));
      // At once at the instance card: the request went out; then its answer.
      assert.equal(await page.locator('.vastai-card .note').innerText(), 'Stopp gesendet...');
      await settle(page, 'stop_vastai', { ok: '{"ok":true}' });
      await page.getByText('Stopp vom Dashboard angenommen').waitFor();
      assert.deepEqual(await cmds(page), ['get_config', 'stop_vastai']);
      await page.close();
    });
  }

  it('stops with one click while nothing streams and nobody listens', async () => {
    live({ ...LIVE_STATUS, listener_counts: { en: 0 } });
    const page = await openPage(world.browser, world.site.url, { get_config: { ok: cfg() } });
    await page.locator('.pipeline-card').waitFor();
    await emit(page, 'status-changed', status('polling', 'Warte auf Vast.ai-Instance...'));
    await stopButton(page).click();
    await page.waitForFunction(() => (window as any).__test.calls.some((c: any) => c.cmd === 'stop_vastai'));
    assert.equal(await page.getByText('Instance wirklich stoppen?').count(), 0);
    await page.close();
  });

  it('shows "Starten" at the instance card at once, with no instance shown yet, and its error there', async () => {
    live({ current_turn: 0 });
    const page = await openPage(world.browser, world.site.url, { get_config: { ok: cfg() }, start_vastai: { hold: true } });
    await page.getByRole('button', { name: 'Starten' }).and(page.locator(':enabled')).waitFor();
    assert.equal(await page.locator('.vastai-card').count(), 0);
    await page.getByRole('button', { name: 'Starten' }).click();
    assert.equal(await page.locator('.vastai-card .note').innerText(), 'Start gesendet...');
    await settle(page, 'start_vastai', { err: 'HTTP 409 Conflict: läuft schon' });
    const err = page.locator('.vastai-card [role=alert]');
    await err.waitFor();
    assert.equal(await err.innerText(), 'Start fehlgeschlagen: HTTP 409 Conflict: läuft schon');
    assert.equal(await page.locator('.error-box').count(), 0);
    await page.close();
  });
});

describe('results at the button', () => {
  it('export: the file name and the clipboard for a few seconds; an error stays there until the next success', async () => {
    live();
    const p = await openPage(world.browser, world.site.url, { get_config: { ok: cfg() }, export_report: { hold: true } });
    await p.clock.install();
    await p.locator('.pipeline-card').waitFor();
    const button = p.locator('.pipeline-card .export button');
    const note = p.locator('.pipeline-card .export .note');

    await button.click();
    await settle(p, 'export_report', { err: 'Bericht: /status: Connection refused' });
    await note.waitFor();
    assert.equal(await note.innerText(), 'Bericht: /status: Connection refused');
    assert.equal(await note.getAttribute('role'), 'alert');
    assert.equal(await p.locator('.error-box').count(), 0);
    await p.clock.runFor(60_000);
    assert.equal(await note.innerText(), 'Bericht: /status: Connection refused', 'the error stays');

    await button.click();
    assert.equal(await button.innerText(), 'Exportiere...');
    await settle(p, 'export_report', { ok: '/home/op/Desktop/quorvel-report-s1.md' });
    await p.getByText('quorvel-report-s1.md gespeichert und in der Zwischenablage').waitFor();
    assert.equal(await note.getAttribute('role'), 'status');
    await mkdir(ARTIFACTS, { recursive: true });
    await p.locator('.pipeline-card').screenshot({ path: join(ARTIFACTS, 'export-result.png') });
    await p.clock.runFor(9_000);
    await note.waitFor({ state: 'detached' });
    await p.close();
  });

  it('save: "Gespeichert" at the button for a moment, an error there', async () => {
    const page = await openPage(world.browser, world.site.url, { get_config: { ok: cfg() }, save_config: { hold: true } });
    await page.clock.install();
    await page.getByRole('button', { name: '▸ Erweitert' }).click();
    const save = page.getByRole('button', { name: 'Erweiterte Einstellungen speichern' });
    const note = page.locator('.config .save .note');
    await save.click();
    await settle(page, 'save_config', { ok: null });
    await note.waitFor();
    assert.equal(await note.innerText(), 'Gespeichert');
    await page.clock.runFor(5_000);
    await note.waitFor({ state: 'detached' });
    await save.click();
    await settle(page, 'save_config', { err: 'Schreiben fehlgeschlagen: Permission denied' });
    await page.locator('.config .save [role=alert]').waitFor();
    assert.equal(await note.innerText(), 'Schreiben fehlgeschlagen: Permission denied');
    await page.close();
  });
});

describe('stale marks', () => {
  it('stops showing green once the meter falls silent, and says so', async () => {
    live({ current_turn: 0 });
    const page = await openPage(world.browser, world.site.url, { get_config: { ok: cfg() } });
    await page.clock.install();
    await emit(page, 'status-changed', status('streaming', 'Streaming aktiv', REMOTE));
    await emit(page, 'relay-meter', {
      state: 'flowing', source_bps: 6_100_000, ingest_bps: 6_080_000, silent_s: 0, lag_s: 0, source: 'server', message: 'OBS 6,1 Mbit/s → Ingest 6,1 Mbit/s',
    });
    const card = page.locator('.status-card');
    await page.waitForFunction(() => document.querySelector('.status-card')?.getAttribute('data-tone') === 'green');
    await page.clock.runFor(5_000);
    assert.equal(await card.getAttribute('data-tone'), 'green');
    await page.clock.runFor(2_000);
    await page.waitForFunction(() => document.querySelector('.status-card')?.getAttribute('data-tone') === 'neutral');
    assert.equal(await card.locator('.label').innerText(), 'Stream ohne Messwerte');
    assert.match(await card.locator('.meter').innerText(), /^Keine Messwerte seit [67] s$/);
    assert.equal(await card.locator('[role=alert]').textContent(), 'Ungeprüft: Stream ohne Messwerte');
    await page.close();
  });

  it('marks the live card once the pipeline has not answered for 5 s, amber from 15 s, live again with the next answer', async () => {
    live();
    const page = await openPage(world.browser, world.site.url, { get_config: { ok: cfg() } });
    await page.clock.install();
    await emit(page, 'status-changed', status('streaming', 'Streaming aktiv', REMOTE));
    await page.locator('.pipeline-card').waitFor();
    const age = page.locator('.pipeline-card .age');
    await page.clock.runFor(3_000);
    assert.equal(await age.count(), 0);

    world.pipeline.state.failStatus = true;
    // The last good answer came within the first 3 s; from 5 s after it on, the card says how old it is.
    await page.clock.runFor(9_000);
    await age.waitFor();
    const seconds = async () => Number(/^Stand vor (\d+) s$/.exec(await age.innerText())?.[1]);
    const first = await seconds();
    assert.ok(first >= 5 && first <= 12, `${first} s`);
    if (first < 14) assert.equal(await age.evaluate((el) => getComputedStyle(el).color), 'rgb(107, 114, 128)');
    await page.clock.runFor((15 - first) * 1000 + 1000);
    assert.ok((await seconds()) >= 15);
    assert.equal(await age.evaluate((el) => getComputedStyle(el).color), 'rgb(146, 64, 14)');
    await mkdir(ARTIFACTS, { recursive: true });
    await page.locator('.pipeline-card').screenshot({ path: join(ARTIFACTS, 'live-card-stale.png') });

    world.pipeline.state.failStatus = false;
    await page.clock.runFor(2_000);
    await age.waitFor({ state: 'detached' });
    await page.close();
  });

  it('marks the instance card as last seen once the bridge stops, or no progress comes', async () => {
    live({ current_turn: 0 });
    const page = await openPage(world.browser, world.site.url, { get_config: { ok: cfg() } });
    await page.clock.install();
    await emit(page, 'status-changed', status('polling', 'Warte auf Vast.ai-Instance...'));
    const now = await page.evaluate(() => Date.now() / 1000);
    const ready = progress({ vastai_state: 'ready', disk_usage: 62.4, start_date: now - 1234, gpu: 'RTX 4090' });
    const clock = () =>
      page.evaluate(() => {
        const d = new Date();
        return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
      });
    const before = await clock();
    await emit(page, 'vastai-progress', ready);
    const after = await clock();
    const card = page.locator('.vastai-card');
    const seen = card.locator('.seen');
    const label = () => card.locator('.stat-label').nth(3).innerText();
    assert.equal(await seen.count(), 0);
    assert.equal(await label(), 'LAUFZEIT');

    await emit(page, 'status-changed', status('stopped', 'Beendet'));
    await seen.waitFor();
    assert.ok([before, after].map((t) => `Zuletzt gesehen ${t} — keine neuen Daten`).includes(await seen.innerText()));
    assert.equal(await label(), 'LAUFZEIT (ZULETZT)');
    assert.equal(await card.locator('.badge').evaluate((el) => getComputedStyle(el).color), 'rgb(107, 114, 128)');
    await mkdir(ARTIFACTS, { recursive: true });
    await card.screenshot({ path: join(ARTIFACTS, 'instance-last-seen.png') });

    // Running again, with progress: live; then no progress for 15 s: last seen.
    await emit(page, 'status-changed', status('polling', 'Warte auf Vast.ai-Instance...'));
    await emit(page, 'vastai-progress', ready);
    await seen.waitFor({ state: 'detached' });
    await page.clock.runFor(14_000);
    assert.equal(await seen.count(), 0);
    await page.clock.runFor(2_000);
    await seen.waitFor();
    await page.close();
  });
});
