import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { ARTIFACTS, calls, CONFIG, emit, openPage, progress, settle, status, useWorld } from './harness.mjs';

const world = useWorld({ pipeline: true });

const text = (page, selector) => page.locator(selector).innerText();
const cmds = async (page) => (await calls(page)).map((c) => c.cmd);
const style = (page, selector, prop) =>
  page.locator(selector).first().evaluate((el, p) => getComputedStyle(el)[p], prop);
/** Waits for a condition in this process, checking every 50 ms, at most `ms`. */
async function until(cond, what, ms = 10_000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`gave up waiting: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
// "relay-meter" payloads as the core sends them.
const meter = (state, message, over = {}) => ({ state, source_bps: 0, ingest_bps: 0, silent_s: 0, message, ...over });
const FLOWING = meter('flowing', 'OBS 6,1 Mbit/s → Ingest 6,1 Mbit/s', { source_bps: 6_100_000, ingest_bps: 6_080_000 });
const CONNECTING = meter('connecting', 'Verbinde mit dem Ingest...');
const STALLED = meter('stalled', 'Keine Daten beim Ingest seit 4 s', { source_bps: 6_100_000, silent_s: 4 });

describe('bridge status and connect', () => {
  it('starts stopped, grey, whatever the core does, and loads the settings first', async () => {
    const page = await openPage(world.browser, world.site.url);
    assert.equal(await text(page, '.status-card .label'), 'Gestoppt');
    assert.equal(await text(page, '.status-card .message'), 'Gestoppt');
    assert.equal(await style(page, '.status-card .mark', 'backgroundColor'), 'rgb(156, 163, 175)');
    assert.equal(await text(page, '.status-card .mark'), 'AUS');
    assert.equal(await text(page, '.status-card .remote'), '');
    assert.equal(await page.locator('.vastai-card, .pipeline-card, [role=alert]').count(), 0);
    assert.equal(await text(page, '.log-box'), 'Noch keine Einträge.');
    assert.equal((await cmds(page))[0], 'get_config');
    assert.equal(await page.getByLabel('Lokale OBS-RTMP-URL').inputValue(), CONFIG.local_rtmp);
    assert.equal(await page.getByRole('button', { name: 'Bridge verbinden' }).isEnabled(), true);
    // Sections in their order.
    const order = await page.locator('main > *').evaluateAll((els) => els.map((e) => e.className.split(' ')[0]));
    assert.deepEqual(order.slice(1), ['status-card', 'config', 'link-check', 'actions', 'log-section']);
    await page.close();
  });

  it('saves a changed URL before starting, and connects without saving when it is unchanged', async () => {
    const page = await openPage(world.browser, world.site.url);
    await page.getByRole('button', { name: 'Bridge verbinden' }).click();
    await page.waitForFunction(() => window.__test.calls.length === 2);
    assert.deepEqual(await cmds(page), ['get_config', 'start_bridge']);

    await page.getByLabel('Lokale OBS-RTMP-URL').fill('  rtmp://127.0.0.1:1935/live/neu ');
    await page.getByRole('button', { name: 'Bridge verbinden' }).click();
    await page.waitForFunction(() => window.__test.calls.length === 4);
    const all = await calls(page);
    assert.deepEqual(all.slice(2).map((c) => c.cmd), ['save_config', 'start_bridge']);
    assert.deepEqual(all[2].args, { cfg: { ...CONFIG, local_rtmp: 'rtmp://127.0.0.1:1935/live/neu' } });
    await page.close();
  });

  it('stops at a failing save and shows its error', async () => {
    const page = await openPage(world.browser, world.site.url, { save_config: { err: 'Schreiben fehlgeschlagen: Permission denied' } });
    await page.getByLabel('Lokale OBS-RTMP-URL').fill('rtmp://127.0.0.1/live/other');
    await page.getByRole('button', { name: 'Bridge verbinden' }).click();
    await page.getByRole('alert').waitFor();
    assert.equal(await text(page, '[role=alert]'), 'Schreiben fehlgeschlagen: Permission denied');
    assert.deepEqual(await cmds(page), ['get_config', 'save_config']);
    assert.equal(await page.getByRole('button', { name: 'Bridge verbinden' }).isEnabled(), true);
    await page.close();
  });

  for (const [state, label, led] of [
    ['error', 'Fehler', 'rgb(220, 38, 38)'],
    ['rebooting', '', 'rgba(0, 0, 0, 0)'],
  ]) {
    it(`counts the state "${state}" as running`, async () => {
      const page = await openPage(world.browser, world.site.url);
      await emit(page, 'status-changed', status(state, 'ffmpeg-Fehler: No such file'));
      await page.getByRole('button', { name: 'Bridge stoppen' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Bridge verbinden' }).count(), 0);
      assert.equal(await text(page, '.status-card .label'), label);
      assert.equal(await text(page, '.status-card .message'), 'ffmpeg-Fehler: No such file');
      assert.equal(await style(page, '.status-card .mark', 'backgroundColor'), led);
      assert.equal(await page.getByLabel('Lokale OBS-RTMP-URL').isDisabled(), true);
      await page.getByRole('button', { name: '▸ Erweitert' }).click();
      for (const f of ['Dashboard-URL', 'Bridge-Token', 'ffmpeg-Pfad (leer = mitgeliefertes ffmpeg)']) {
        assert.equal(await page.getByLabel(f).isDisabled(), true, f);
      }
      assert.equal(await page.getByLabel('Admin-PIN (für Vast.ai Start/Stop)').isEnabled(), true);
      await page.getByRole('button', { name: 'Bridge stoppen' }).click();
      await page.waitForFunction(() => window.__test.calls.some((c) => c.cmd === 'stop_bridge'));
      await page.close();
    });
  }

  it('shows the remote URL while streaming', async () => {
    const page = await openPage(world.browser, world.site.url);
    await emit(page, 'status-changed', status('streaming', 'Streaming aktiv', 'rtmp://127.0.0.1:1936/ingest/k'));
    assert.equal(await text(page, '.status-card .remote'), '→ rtmp://127.0.0.1:1936/ingest/k');
    await emit(page, 'status-changed', status('stopped', 'Beendet'));
    assert.equal(await text(page, '.status-card .message'), 'Beendet');
    assert.equal(await text(page, '.status-card .remote'), '');
    await page.close();
  });
});

describe('rate line', () => {
  const line = '.status-card .meter';

  it('shows the meter under the remote URL while streaming, and drops it at every status event', async () => {
    const page = await openPage(world.browser, world.site.url);
    await emit(page, 'relay-meter', FLOWING);
    assert.equal(await text(page, line), '', 'no reading while the bridge is stopped');

    await emit(page, 'status-changed', status('streaming', 'Streaming aktiv', 'rtmp://127.0.0.1:1936/ingest/k'));
    assert.equal(await text(page, line), '');
    await emit(page, 'relay-meter', CONNECTING);
    assert.equal(await text(page, line), 'Verbinde mit dem Ingest...');
    const order = await page.locator('.status-card > *').evaluateAll((els) => els.map((e) => e.className.split(' ')[0]));
    assert.deepEqual(order.slice(0, 5), ['head', 'message', 'remote', 'meter', 'btn-main']);
    assert.equal(await style(page, line, 'color'), 'rgb(146, 64, 14)');

    await emit(page, 'relay-meter', FLOWING);
    assert.equal(await text(page, line), 'OBS 6,1 Mbit/s → Ingest 6,1 Mbit/s');
    assert.equal(await style(page, line, 'color'), 'rgb(24, 24, 27)');
    await emit(page, 'relay-meter', STALLED);
    assert.equal(await text(page, line), 'Keine Daten beim Ingest seit 4 s');
    assert.equal(await style(page, line, 'color'), 'rgb(146, 64, 14)');
    assert.equal(await style(page, line, 'fontWeight'), '600');

    // A restarted relay reports "streaming" again: its predecessor's reading goes.
    await emit(page, 'status-changed', status('streaming', 'Streaming aktiv', 'rtmp://127.0.0.1:1936/ingest/k'));
    assert.equal(await text(page, line), '');
    await emit(page, 'relay-meter', FLOWING);
    assert.equal(await text(page, line), 'OBS 6,1 Mbit/s → Ingest 6,1 Mbit/s');

    await emit(page, 'status-changed', status('polling', 'Wiederverbinden...'));
    assert.equal(await text(page, line), '');
    await emit(page, 'relay-meter', STALLED); // a late reading of the ended relay
    assert.equal(await text(page, line), '');
    await emit(page, 'status-changed', status('stopped', 'Beendet'));
    await emit(page, 'relay-meter', FLOWING);
    assert.equal(await text(page, line), '');
    await page.close();
  });

  it('shows the core\'s message as text', async () => {
    const page = await openPage(world.browser, world.site.url);
    await emit(page, 'status-changed', status('streaming', 'Streaming aktiv', 'rtmp://127.0.0.1:1936/ingest/k'));
    const evil = '<img src=x onerror="window.__pwned=1"><b>6,1</b> Mbit/s';
    await emit(page, 'relay-meter', meter('<i>stalled</i>', evil));
    assert.equal(await text(page, line), evil);
    assert.equal(await page.locator('.status-card img, .status-card b, .status-card i').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.close();
  });

  for (const scheme of ['light', 'dark']) {
    it(`reads in each state in the ${scheme} scheme (screenshots)`, async () => {
      const page = await openPage(world.browser, world.site.url, {}, { colorScheme: scheme });
      await emit(page, 'status-changed', status('streaming', 'Streaming aktiv', 'rtmp://127.0.0.1:1936/live/abc'));
      await mkdir(ARTIFACTS, { recursive: true });
      const colours = {};
      for (const m of [CONNECTING, FLOWING, STALLED]) {
        await emit(page, 'relay-meter', m);
        assert.equal(await text(page, line), m.message);
        colours[m.state] = await style(page, line, 'color');
        await page.locator('.status-card').screenshot({ path: join(ARTIFACTS, `meter-${m.state}-${scheme}.png`) });
      }
      const plain = scheme === 'light' ? 'rgb(24, 24, 27)' : 'rgb(241, 245, 249)';
      const amber = scheme === 'light' ? 'rgb(146, 64, 14)' : 'rgb(251, 191, 36)';
      assert.deepEqual(colours, { connecting: amber, flowing: plain, stalled: amber });
      await page.close();
    });
  }
});

describe('instance card', () => {
  it('follows "vastai-progress": visibility, badge, disk bar, stats and meta row', async () => {
    const page = await openPage(world.browser, world.site.url);
    // The fake clock is the browser context's: later tests read the time from the page.
    const T = Math.floor(Date.now() / 1000) * 1000;
    await page.clock.setFixedTime(T);
    await emit(page, 'vastai-progress', progress({ vastai_state: 'off', disk_usage: 10 }));
    assert.equal(await page.locator('.vastai-card').count(), 0);

    await emit(page, 'vastai-progress', progress({
      disk_usage: 40, start_date: T / 1000 - 3700, gpu: 'RTX 4090', cpu_util: 12.5, gpu_util: 0,
      instance_id: 4711, detail: 'Lade Image',
    }));
    assert.equal(await text(page, '.vastai-card .title'), 'Vast.ai-Instance');
    assert.equal(await text(page, '.vastai-card .badge'), 'WIRD GESTARTET');
    assert.equal(await style(page, '.vastai-card .badge', 'color'), 'rgb(146, 64, 14)');
    assert.equal(await text(page, '.vastai-card .detail'), 'Lade Image');
    const stats = async () => (await page.locator('.vastai-card .value').allInnerTexts());
    assert.deepEqual(await stats(), ['40.0 GB / 105 GB', '–', '–', '1h 01m']);
    assert.deepEqual(await page.locator('.vastai-card .meta > span').allInnerTexts(), ['RTX 4090', 'CPU 13%', 'GPU 0%', '#4711']);

    await page.clock.setFixedTime(T + 20_000);
    await emit(page, 'vastai-progress', progress({ vastai_state: 'ready', disk_usage: 40.5, start_date: T / 1000 - 3700 }));
    assert.equal(await text(page, '.vastai-card .badge'), 'BEREIT');
    assert.equal(await style(page, '.vastai-card .badge', 'color'), 'rgb(4, 120, 87)');
    assert.deepEqual(await stats(), ['40.5 GB / 105 GB', '25.6 MB/s', '43m 00s', '1h 02m']);
    assert.equal(await page.locator('.vastai-card .meta').count(), 0);
    const width = await page.locator('.vastai-card .fill').evaluate((el) => el.style.width);
    assert.match(width, /^38\.57\d*%$/);

    await page.clock.setFixedTime(T + 30_000);
    await emit(page, 'vastai-progress', progress({ vastai_state: 'stopping', disk_usage: 110, instance_id: 9 }));
    assert.equal(await text(page, '.vastai-card .badge'), 'BEREIT');
    assert.equal(await style(page, '.vastai-card .badge', 'color'), 'rgb(146, 64, 14)');
    assert.equal((await stats())[2], '0s');
    assert.equal(await page.locator('.vastai-card .fill').evaluate((el) => el.style.width), '100%');
    assert.equal(await page.locator('.vastai-card .meta').count(), 0, 'an id alone shows no meta row');

    // "off" hides the card and forgets the history, so the next boot starts fresh.
    await emit(page, 'vastai-progress', progress({ vastai_state: 'off' }));
    assert.equal(await page.locator('.vastai-card').count(), 0);
    await page.clock.setFixedTime(T + 60_000);
    await emit(page, 'vastai-progress', progress({ disk_usage: 50 }));
    assert.deepEqual(await stats(), ['50.0 GB / 105 GB', '–', '–', '–']);

    await emit(page, 'vastai-progress', progress({ disk_usage: 0 }));
    assert.equal(await page.locator('.vastai-card .bar, .vastai-card .stats').count(), 0);
    await page.close();
  });
});

describe('live view', () => {
  it('shows turns, language rows, the transcript newest first, and exports', async () => {
    world.pipeline.state.status = {
      current_turn: 7,
      translations_per_lang: { de: 3, en: 12 },
      listener_counts: { en: 3, fr: 2, es: 1 },
      recent_transcript: ['eins', 'zwei', '<b>drei</b>\nvier'],
    };
    world.pipeline.state.languages = {
      languages: [
        { code: 'de', name: 'Deutsch' },
        { code: 'en', name: 'English' },
        { code: 'fr', name: 'Français' },
        { code: 'es', name: '<em>Español</em>' },
        { code: 'it', name: 'Italiano' },
      ],
    };
    world.pipeline.state.requests.length = 0;
    const page = await openPage(world.browser, world.site.url, {
      get_config: { ok: { ...CONFIG, pipeline_url: `${world.pipeline.url}//` } },
      export_report: { hold: true },
    });
    await page.locator('.pipeline-card').waitFor();
    await page.locator('.lang-row').first().waitFor();
    assert.equal(await text(page, '.pipeline-card .title'), 'Live-Übersetzung');
    assert.equal(await text(page, '.pipeline-card .turn'), 'Turn #7');
    const rows = await page.locator('.lang-row').evaluateAll((els) => els.map((e) => e.textContent));
    assert.deepEqual(rows, [
      'Deutsch3 Turns',
      'English12 Turns · 3 Hörer',
      'Français0 Turns · 2 Hörer',
      '<em>Español</em>0 Turns · 1 Hörer',
    ]);
    assert.equal(await text(page, '.transcript-heading'), 'LETZTE TURNS:');
    const lines = await page.locator('.transcript .line').evaluateAll((els) => els.map((e) => e.textContent));
    assert.deepEqual(lines, ['<b>drei</b>\nvier', 'zwei', 'eins']);
    assert.equal(await page.locator('.pipeline-card b, .pipeline-card em').count(), 0);
    assert.ok(world.pipeline.state.requests.every((p) => p === '/status' || p === '/languages'), world.pipeline.state.requests.join());

    const report = page.locator('.pipeline-card button');
    assert.equal(await report.innerText(), '📋 Report exportieren');
    await report.click();
    assert.equal(await report.innerText(), 'Exportiere...');
    assert.equal(await report.isDisabled(), true);
    const logged = page.waitForEvent('console', (m) => m.text().startsWith('Report path:'));
    await settle(page, 'export_report', { ok: '/home/op/Desktop/quorvel-report-s1.md' });
    assert.equal((await logged).text(), 'Report path: /home/op/Desktop/quorvel-report-s1.md');
    assert.equal(await report.innerText(), '📋 Report exportieren');
    assert.equal(await report.isEnabled(), true);
    assert.equal(await page.getByRole('alert').count(), 0);

    await report.click();
    await settle(page, 'export_report', { err: '/status: Connection refused' });
    await page.getByRole('alert').waitFor();
    assert.equal(await text(page, '[role=alert]'), '/status: Connection refused');
    await page.close();
  });

  it('polls fast while streaming, keeps the last good status on failures, hides at turn 0', async () => {
    world.pipeline.state.status = { current_turn: 3, recent_transcript: [] };
    world.pipeline.state.languages = { languages: [{ code: 'de', name: 'Deutsch' }, { code: 'en', name: 'English' }] };
    world.pipeline.state.failStatus = false;
    const page = await openPage(world.browser, world.site.url, { get_config: { ok: { ...CONFIG, pipeline_url: world.pipeline.url } } });
    await page.locator('.lang-row').waitFor();
    assert.equal(await page.locator('.transcript').count(), 0);
    assert.deepEqual(
      await page.locator('.lang-row').evaluateAll((els) => els.map((e) => e.textContent)),
      ['Deutsch0 Turns'],
    );
    await emit(page, 'status-changed', status('streaming', 'Streaming aktiv'));
    await page.waitForTimeout(300);

    // Only a change of state restarts the poller, not every status event.
    const count = () => world.pipeline.state.requests.filter((p) => p === '/status').length;
    const beforeRepeats = count();
    const started = Date.now();
    for (let i = 0; i < 5; i++) await emit(page, 'status-changed', status('streaming', `Streaming aktiv ${i}`));
    await page.waitForTimeout(300);
    const allowed = Math.floor((Date.now() - started) / 1500) + 1; // regular ticks only
    assert.ok(count() - beforeRepeats <= allowed, `${count() - beforeRepeats} requests, ${allowed} allowed`);

    world.pipeline.state.failStatus = true;
    const before = world.pipeline.state.requests.filter((p) => p === '/status').length;
    await page.waitForTimeout(2000); // longer than one fast period, far below the slow one
    assert.ok(world.pipeline.state.requests.filter((p) => p === '/status').length > before, 'no fast poll');
    assert.equal(await text(page, '.pipeline-card .turn'), 'Turn #3');

    world.pipeline.state.failStatus = false;
    world.pipeline.state.status = { current_turn: 0 };
    await page.locator('.pipeline-card').waitFor({ state: 'detached', timeout: 10_000 });
    await page.close();
  });

  it('fills in the language rows once a pipeline that was down at start answers', async () => {
    world.pipeline.state.status = { current_turn: 5, translations_per_lang: { de: 5, en: 4 } };
    world.pipeline.state.languages = { languages: [{ code: 'de', name: 'Deutsch' }, { code: 'en', name: 'English' }] };
    world.pipeline.state.failStatus = false;
    world.pipeline.state.down = true;
    world.pipeline.state.requests.length = 0;
    const asked = (path) => world.pipeline.state.requests.filter((p) => p === path).length;
    try {
      const page = await openPage(world.browser, world.site.url, { get_config: { ok: { ...CONFIG, pipeline_url: world.pipeline.url } } });
      await until(() => asked('/languages') >= 1 && asked('/status') >= 1, 'the first reads while the pipeline is down');

      world.pipeline.state.down = false;
      // The instance turns ready: the poll comes at once and then every 1.5 s.
      await emit(page, 'vastai-progress', progress({ vastai_state: 'ready' }));
      await page.locator('.lang-row').nth(1).waitFor({ timeout: 10_000 });
      assert.deepEqual(
        await page.locator('.lang-row').evaluateAll((els) => els.map((e) => e.textContent)),
        ['Deutsch5 Turns', 'English4 Turns'],
      );
      // Answered once: further status replies ask no more. When the second poll after
      // this arrives, the page has had the first one's reply for a period.
      const languages = asked('/languages');
      const statuses = asked('/status');
      await until(() => asked('/status') >= statuses + 2, 'two more status polls');
      assert.equal(asked('/languages'), languages);
      await page.close();
    } finally {
      world.pipeline.state.down = false;
    }
  });

  it('reads from the built-in address while no settings say otherwise', async () => {
    world.browser.blocked.length = 0;
    const page = await openPage(world.browser, world.site.url, { get_config: { ok: { ...CONFIG, pipeline_url: '' } } });
    await page.waitForFunction(() => window.__test.calls.length >= 1);
    await page.waitForTimeout(300);
    const reads = world.browser.blocked.map((u) => new URL(u)).filter((u) => ['/status', '/languages'].includes(u.pathname));
    assert.deepEqual([...new Set(reads.map((u) => u.pathname))].sort(), ['/languages', '/status'], world.browser.blocked.join());
    assert.equal(new Set(reads.map((u) => u.origin)).size, 1, world.browser.blocked.join());
    await page.close();
  });
});

describe('log and hostile text', () => {
  it('keeps the newest 200 lines and stays scrolled to the bottom', async () => {
    const page = await openPage(world.browser, world.site.url);
    await page.evaluate(() => {
      for (let i = 1; i <= 200; i++) window.__test.emit('log-line', { time: '09:05:03', level: 'info', msg: `Zeile ${i}` });
    });
    const box = page.locator('.log-box');
    const msgs = () => box.locator('.msg').allInnerTexts();
    assert.equal((await msgs()).length, 200);
    assert.equal(await box.evaluate((el) => Math.abs(el.scrollHeight - el.clientHeight - el.scrollTop) <= 1), true);

    await box.evaluate((el) => (el.scrollTop = 0));
    await emit(page, 'log-line', { time: '09:05:04', level: 'ok', msg: 'Zeile 201' });
    const after201 = await msgs();
    assert.equal(after201.length, 200);
    assert.equal(after201[0], 'Zeile 2');
    assert.equal(after201[199], 'Zeile 201');
    await page.waitForFunction(() => {
      const el = document.querySelector('.log-box');
      return Math.abs(el.scrollHeight - el.clientHeight - el.scrollTop) <= 1;
    });
    // On the light background the level's hue in a shade dark enough to read (4.5:1).
    assert.equal(await style(page, '.log-box .line:last-child .level', 'color'), 'rgb(4, 120, 87)');
    await page.close();
  });

  it('shows HTML from outside as literal text', async () => {
    const page = await openPage(world.browser, world.site.url);
    const evil = '<img src=x onerror="window.__pwned=1"><b>fett</b>';
    await emit(page, 'log-line', { time: '10:00:00', level: '<i>warn</i>', msg: evil });
    await emit(page, 'vastai-progress', progress({ detail: evil, gpu: '<u>GPU</u>', disk_usage: 1 }));
    await emit(page, 'status-changed', status('polling', evil, null));
    assert.equal(await text(page, '.log-box .msg'), evil);
    assert.equal(await text(page, '.vastai-card .detail'), evil);
    assert.equal(await text(page, '.status-card .message'), evil);
    assert.equal(await page.locator('main img, main b, main i, main u').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.close();
  });
});

describe('look', () => {
  // The two pictures of the operator's guide: the stream going well, and a fault with its cause.
  for (const [name, apply] of [
    ['booting', async (page) => {
      await emit(page, 'status-changed', status('polling', 'Warte auf Vast.ai-Instance...'));
      await emit(page, 'relay-cause', { link: 'instance', message: 'Wartet auf Vast.ai' });
      const now = await page.evaluate(() => Date.now() / 1000);
      await page.clock.setFixedTime(now * 1000 - 20_000);
      await emit(page, 'vastai-progress', progress({ vastai_state: 'starting', disk_usage: 41.3, start_date: now - 260, detail: 'Lade Image', gpu: 'RTX 4090', cpu_util: 93, instance_id: 123456 }));
      await page.clock.setFixedTime(now * 1000);
      await emit(page, 'vastai-progress', progress({ vastai_state: 'starting', disk_usage: 42.8, start_date: now - 240, detail: 'Lade Image', gpu: 'RTX 4090', cpu_util: 95, instance_id: 123456 }));
    }],
    ['streaming', async (page) => {
      await emit(page, 'status-changed', status('streaming', 'Stream aktiv', 'rtmp://203.0.113.7:1935/live/event'));
      await emit(page, 'relay-meter', FLOWING);
    }],
    ['fault', async (page) => {
      await emit(page, 'status-changed', status('streaming', 'Stream aktiv', 'rtmp://203.0.113.7:1935/live/event'));
      await emit(page, 'relay-meter', FLOWING);
      await emit(page, 'relay-cause', { link: 'ingest', message: 'Ingest nimmt nichts an' });
      await emit(page, 'relay-meter', meter('stalled', 'Keine Daten beim Ingest seit 7 s', { source_bps: 6_100_000, silent_s: 7 }));
      await emit(page, 'log-line', { time: '21:16:42', level: 'warn', msg: 'Keine Daten beim Ingest seit 7 s' });
    }],
  ]) {
    it(`takes the guide's screenshot: ${name}`, async () => {
      world.pipeline.state.failStatus = false;
      world.pipeline.state.status = name === 'booting' ? { current_turn: 0 } : {
        current_turn: 42,
        translations_per_lang: { de: 40, en: 38, uk: 12 },
        listener_counts: { en: 5, uk: 2 },
        recent_transcript: ['Guten Abend und willkommen.', 'Wir beginnen mit dem ersten Punkt der Tagesordnung.'],
      };
      world.pipeline.state.languages = {
        languages: [{ code: 'de', name: 'Deutsch' }, { code: 'en', name: 'English' }, { code: 'uk', name: 'Українська' }],
      };
      const page = await openPage(world.browser, world.site.url, { get_config: { ok: { ...CONFIG, pipeline_url: world.pipeline.url, admin_pin: '1234' } } });
      for (const [level, msg] of [['info', 'Bridge gestartet'], ['ok', 'Vast.ai ready — starte Stream']]) {
        await emit(page, 'log-line', { time: '21:14:07', level, msg });
      }
      if (name !== 'booting') {
        const now = await page.evaluate(() => Date.now() / 1000);
        await emit(page, 'vastai-progress', progress({
          vastai_state: 'ready', disk_usage: 104.8, start_date: now - 1234, gpu: 'RTX 4090', cpu_util: 31, gpu_util: 77,
          instance_id: 123456, detail: 'Pipeline läuft',
        }));
        await page.locator('.lang-row').nth(2).waitFor();
      }
      await apply(page);
      await mkdir(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, `screenshot-${name}.png`) });
      await page.close();
    });
  }

  for (const scheme of ['light', 'dark']) {
    it(`renders the ${scheme} scheme at 520 × 640 (screenshot)`, async () => {
      world.pipeline.state.failStatus = false;
      world.pipeline.state.status = {
        current_turn: 42,
        translations_per_lang: { de: 40, en: 38, uk: 12 },
        listener_counts: { en: 5, uk: 2 },
        recent_transcript: ['Guten Abend und willkommen.', 'Wir beginnen mit dem ersten Punkt der Tagesordnung.'],
      };
      world.pipeline.state.languages = {
        languages: [
          { code: 'de', name: 'Deutsch' },
          { code: 'en', name: 'English' },
          { code: 'uk', name: 'Українська' },
        ],
      };
      const page = await openPage(
        world.browser,
        world.site.url,
        { get_config: { ok: { ...CONFIG, pipeline_url: world.pipeline.url, admin_pin: '1234' } } },
        { colorScheme: scheme },
      );
      await emit(page, 'status-changed', status('streaming', 'Streaming aktiv', 'rtmp://127.0.0.1:1936/live/abc'));
      await emit(page, 'relay-meter', FLOWING);
      const now = await page.evaluate(() => Date.now() / 1000);
      await emit(page, 'vastai-progress', progress({
        vastai_state: 'ready', disk_usage: 62.4, start_date: now - 1234, gpu: 'RTX 4090', cpu_util: 31, gpu_util: 77,
        instance_id: 123456, detail: 'Pipeline läuft',
      }));
      for (const [level, msg] of [['info', 'Bridge gestartet'], ['ok', 'Vast.ai-Instance angefordert — Boot dauert 13–15 Min'], ['warn', 'Instance nicht bereit'], ['error', 'ffmpeg beendet (Code 1)']]) {
        await emit(page, 'log-line', { time: '21:14:07', level, msg });
      }
      await page.locator('.lang-row').nth(2).waitFor();
      const levelColours = await page.locator('.log-box .level').evaluateAll((els) => els.map((e) => getComputedStyle(e).color));
      assert.deepEqual(
        levelColours,
        scheme === 'light'
          ? ['rgb(107, 114, 128)', 'rgb(4, 120, 87)', 'rgb(180, 83, 9)', 'rgb(220, 38, 38)']
          : ['rgb(156, 163, 175)', 'rgb(16, 185, 129)', 'rgb(245, 158, 11)', 'rgb(239, 68, 68)'],
      );
      const bg = await style(page, 'body', 'backgroundColor');
      assert.equal(bg, scheme === 'light' ? 'rgb(247, 247, 248)' : 'rgb(15, 23, 42)');
      assert.equal(await style(page, 'main', 'maxWidth'), '520px');
      await mkdir(ARTIFACTS, { recursive: true });
      const file = join(ARTIFACTS, `page-${scheme}.png`);
      await page.screenshot({ path: file });
      await page.screenshot({ path: join(ARTIFACTS, `page-${scheme}-full.png`), fullPage: true });
      console.log(`screenshot: ${file}`);
      await page.close();
    });
  }
});
