// @vitest-environment jsdom
// Results shown where the operator asked, the diagnosis kept per run, and when the
// instance stop asks first.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EXPORT_NOTE_MS, INSTANCE_NOTE_MS, listenerTotal, PageState, SAVED_NOTE_MS } from '../../src/lib/page.svelte';

const CONFIG = { local_rtmp: 'rtmp://x/live/k', dashboard_url: 'https://d', pipeline_url: '', bridge_token: 't', admin_pin: '1', ffmpeg_path: null };

let answers: Record<string, () => Promise<unknown>>;
beforeEach(() => {
  vi.useFakeTimers();
  answers = {};
  window.__quorvel = {
    invoke: (cmd) => (answers[cmd] ?? (() => Promise.resolve(null)))(),
    listen: () => () => {},
  };
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__quorvel;
});

function loaded(): PageState {
  const page = new PageState();
  page.applyConfig(CONFIG);
  return page;
}

describe('notes at the controls', () => {
  it('shows the exported file for a while, an error until the next success', async () => {
    const page = loaded();
    answers.export_report = () => Promise.reject('/status: Connection refused');
    await page.exportReport();
    expect(page.exportNote).toEqual({ kind: 'error', text: '/status: Connection refused' });
    expect(page.error).toBe('');
    await vi.advanceTimersByTimeAsync(EXPORT_NOTE_MS * 3);
    expect(page.exportNote?.kind).toBe('error');

    answers.export_report = () => Promise.resolve('/home/op/Desktop/quorvel-report-s1.md');
    await page.exportReport();
    expect(page.exportNote).toEqual({ kind: 'ok', text: 'quorvel-report-s1.md gespeichert und in der Zwischenablage' });
    await vi.advanceTimersByTimeAsync(EXPORT_NOTE_MS - 1);
    expect(page.exportNote?.kind).toBe('ok');
    await vi.advanceTimersByTimeAsync(1);
    expect(page.exportNote).toBeNull();
  });

  it('confirms a save at its button and keeps a failed one there', async () => {
    const page = loaded();
    await page.saveAdvanced();
    expect(page.saveNote).toEqual({ kind: 'ok', text: 'Gespeichert' });
    answers.save_config = () => Promise.reject('Schreiben fehlgeschlagen: Permission denied');
    await page.saveAdvanced();
    // A later timer of the earlier success does not take the error away.
    await vi.advanceTimersByTimeAsync(SAVED_NOTE_MS * 2);
    expect(page.saveNote).toEqual({ kind: 'error', text: 'Schreiben fehlgeschlagen: Permission denied' });
  });

  it('says at once that an instance command was sent, then its answer', async () => {
    const page = loaded();
    let done!: () => void;
    answers.start_vastai = () => new Promise<void>((ok) => (done = ok));
    const started = page.startVastai();
    expect(page.instanceNote).toEqual({ kind: 'pending', text: 'Start gesendet...' });
    expect(page.busy).toBe(true);
    done();
    expect(await started).toBe(true);
    expect(page.instanceNote).toEqual({ kind: 'ok', text: 'Start vom Dashboard angenommen' });
    await vi.advanceTimersByTimeAsync(INSTANCE_NOTE_MS);
    expect(page.instanceNote).toBeNull();

    answers.stop_vastai = () => Promise.reject('HTTP 502 Bad Gateway: ');
    expect(await page.stopVastai()).toBe(false);
    expect(page.instanceNote).toEqual({ kind: 'error', text: 'Stopp fehlgeschlagen: HTTP 502 Bad Gateway: ' });
    expect(page.error).toBe('');
    expect(page.busy).toBe(false);
  });

  it('reports a failed bridge command in the error box, and whether it succeeded', async () => {
    const page = loaded();
    answers.stop_bridge = () => Promise.reject('Bridge läuft nicht');
    expect(await page.stopBridge()).toBe(false);
    expect(page.error).toBe('Bridge läuft nicht');
    answers.stop_bridge = () => Promise.resolve(null);
    expect(await page.stopBridge()).toBe(true);
    expect(page.error).toBe('');
  });
});

describe('diagnosis and the stop question', () => {
  it('keeps the cause across status events of a run, drops it at "none" and at the stop', () => {
    const page = loaded();
    page.onStatus({ state: 'streaming', message: 'Streaming aktiv', remote_rtmp: 'rtmp://i/live/k' });
    page.onCause({ link: 'ingest', message: 'Ingest nimmt nichts an' });
    page.onStatus({ state: 'polling', message: 'Wiederverbinden...', remote_rtmp: null });
    expect(page.look.label).toBe('Ingest nimmt nichts an');
    page.onCause({ link: 'none', message: '' });
    expect(page.look.label).toBe('Wartet auf Vast.ai');
    page.onCause({ link: 'obs', message: 'OBS sendet nicht an live/event' });
    page.onCause('kaputt');
    expect(page.look.label).toBe('OBS sendet nicht an live/event');
    page.onStatus({ state: 'stopped', message: 'Beendet', remote_rtmp: null });
    expect(page.cause).toBeNull();
    expect(page.look.label).toBe('Gestoppt');
  });

  it('asks before stopping the instance while the bridge streams or people listen', () => {
    const page = loaded();
    expect(page.stopNeedsConfirm).toBe(false);
    page.onStatus({ state: 'polling', message: '', remote_rtmp: null });
    expect(page.stopNeedsConfirm).toBe(false);
    page.onStatus({ state: 'streaming', message: '', remote_rtmp: 'rtmp://i' });
    expect(page.stopNeedsConfirm).toBe(true);
    page.onStatus({ state: 'stopped', message: '', remote_rtmp: null });
    page.onPipeline({ current_turn: 3, listener_counts: { en: 0, uk: 2 } });
    expect(page.stopNeedsConfirm).toBe(true);
    page.onPipeline({ current_turn: 3, listener_counts: { en: 0 } });
    expect(page.stopNeedsConfirm).toBe(false);
  });

  it('marks the instance as last seen once the bridge stops, live again with the next progress', () => {
    const page = loaded();
    page.onStatus({ state: 'polling', message: '', remote_rtmp: null });
    page.onProgress({ vastai_state: 'ready' }, page.now / 1000);
    expect(page.progressStale).toBe(false);
    page.onStatus({ state: 'stopped', message: 'Beendet', remote_rtmp: null });
    expect(page.progressStale).toBe(true);
    page.onStatus({ state: 'polling', message: '', remote_rtmp: null });
    expect(page.progressStale).toBe(true);
    page.onProgress({ vastai_state: 'ready' }, page.now / 1000);
    expect(page.progressStale).toBe(false);
  });

  it.each([
    [null, 0],
    [{ current_turn: 1 }, 0],
    [{ listener_counts: { en: 3, fr: 2 } }, 5],
    [{ listener_counts: { en: '3', fr: -1, es: null, it: 1 } }, 1],
    [{ listener_counts: [4] }, 0],
  ])('listeners in %j: %i', (status, want) => expect(listenerTotal(status)).toBe(want));
});
