// @vitest-environment jsdom
import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from '../../src/App.svelte';
import { markOf, readLinkChecks, summaryText } from '../../src/lib/linkcheck';

const CONFIG = {
  local_rtmp: 'rtmp://127.0.0.1/live/event',
  dashboard_url: 'https://dash.example',
  pipeline_url: 'http://127.0.0.1:9/',
  bridge_token: 'tok',
  admin_pin: '1234',
  ffmpeg_path: null,
};

const RESULT = [
  { name: 'local_server', ok: true, message: 'RTMP-Server antwortet auf 127.0.0.1:1935', ms: 3 },
  { name: 'obs', ok: true, message: 'Video und Audio von OBS, kein Keyframe in 3,0 s', ms: 3010, warn: true },
  { name: 'ffmpeg', ok: true, message: 'ffmpeg 5.1.6 (ffmpeg)', ms: 40 },
  { name: 'dashboard', ok: false, message: 'Bridge-Token abgelehnt (401)', ms: 20 },
  { name: 'admin_pin', ok: true, message: 'Admin-PIN angenommen — Vast.ai: ready', ms: 20 },
  { name: 'ingest', ok: null, message: 'nicht geprüft: das Dashboard nennt keinen Ingest (siehe Dashboard)', ms: 0 },
  { name: 'pipeline', ok: true, message: 'Pipeline antwortet — Turn 4, Sprachen: Deutsch', ms: 12 },
];

describe('reading the answer', () => {
  it.each([
    [null, null],
    [{}, null],
    [[{ name: 'obs', ok: 'yes', message: 'x' }, 7, { name: 'ffmpeg', ok: null, message: 'y' }], ['ffmpeg']],
  ])('keeps only well-formed lines (%j)', (reply, names) => {
    const lines = readLinkChecks(reply);
    expect(lines === null ? null : lines.map((l) => l.name)).toEqual(names);
  });

  it('marks pass, warning, failure and not run, and sums them up', () => {
    const lines = readLinkChecks(RESULT)!;
    expect(lines.map(markOf)).toEqual(['pass', 'warn', 'pass', 'fail', 'pass', 'skip', 'pass']);
    expect(summaryText(lines)).toBe('1 Fehler, 1 nicht geprüft, 1 mit Warnung');
    expect(summaryText(lines.filter((l) => l.ok === true && !l.warn))).toBe('Alle Verbindungen in Ordnung');
  });
});

describe('the checklist on the page', () => {
  let answer: () => Promise<unknown>;
  let calls: string[];

  beforeEach(() => {
    vi.stubGlobal('fetch', vi.fn(() => Promise.reject(new Error('offline'))));
    calls = [];
    answer = async () => structuredClone(RESULT);
    window.__quorvel = {
      invoke: async (cmd) => {
        calls.push(cmd);
        if (cmd === 'get_config') return { ...CONFIG };
        if (cmd === 'check_links') return answer();
        return null;
      },
      listen: () => () => {},
    };
  });
  afterEach(() => {
    delete window.__quorvel;
    vi.unstubAllGlobals();
  });

  async function loaded() {
    render(App);
    await waitFor(() => expect((screen.getByLabelText('Lokale OBS-RTMP-URL') as HTMLInputElement).value).toBe(CONFIG.local_rtmp));
  }
  const list = () => screen.getByRole('list', { name: 'Ergebnis der Verbindungsprüfung' });

  it('shows one line per check with its symbol, a word for it and the message', async () => {
    await loaded();
    await fireEvent.click(screen.getByRole('button', { name: 'Verbindungen prüfen' }));
    const items = await waitFor(() => within(list()).getAllByRole('listitem'));
    expect(calls.filter((c) => c === 'check_links')).toHaveLength(1);
    expect(items.map((li) => li.textContent!.replace(/\s+/g, ' ').trim())).toEqual([
      '✓ in Ordnung: Lokaler RTMP-Server RTMP-Server antwortet auf 127.0.0.1:1935',
      '✓ in Ordnung, mit Warnung: OBS Video und Audio von OBS, kein Keyframe in 3,0 s',
      '✓ in Ordnung: ffmpeg ffmpeg 5.1.6 (ffmpeg)',
      '✗ Fehler: Dashboard Bridge-Token abgelehnt (401)',
      '✓ in Ordnung: Admin-PIN Admin-PIN angenommen — Vast.ai: ready',
      '– nicht geprüft: Ingest nicht geprüft: das Dashboard nennt keinen Ingest (siehe Dashboard)',
      '✓ in Ordnung: Pipeline Pipeline antwortet — Turn 4, Sprachen: Deutsch',
    ]);
  });

  it('disables the button while it runs, runs again, and keeps the result until the settings change', async () => {
    let release!: () => void;
    await loaded();
    answer = () => new Promise((resolve) => (release = () => resolve(structuredClone(RESULT))));
    await fireEvent.click(screen.getByRole('button', { name: 'Verbindungen prüfen' }));
    const busy = screen.getByRole('button', { name: 'Prüfe Verbindungen...' }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    release();
    await waitFor(() => list());

    answer = async () => [{ ...RESULT[0], ok: false, message: 'Kein RTMP-Server auf 127.0.0.1:1935: Verbindung abgelehnt' }];
    await fireEvent.click(screen.getByRole('button', { name: 'Verbindungen prüfen' }));
    await waitFor(() => expect(within(list()).getAllByRole('listitem')).toHaveLength(1));
    expect(list().textContent).toContain('Verbindung abgelehnt');

    // Opening and closing the advanced settings changes nothing; an edit does.
    await fireEvent.click(screen.getByRole('button', { name: '▸ Erweitert' }));
    expect(within(list()).getAllByRole('listitem')).toHaveLength(1);
    await fireEvent.input(screen.getByLabelText('Bridge-Token'), { target: { value: 'tok2' } });
    await waitFor(() => expect(screen.queryByRole('list', { name: 'Ergebnis der Verbindungsprüfung' })).toBeNull());
  });

  it('shows the core\'s error text', async () => {
    answer = () => Promise.reject('Befehl `check_links` nicht ausgeführt: die Anwendung wird beendet');
    await loaded();
    await fireEvent.click(screen.getByRole('button', { name: 'Verbindungen prüfen' }));
    const alert = await screen.findByText(/nicht ausgeführt/);
    expect(alert.getAttribute('role')).toBe('alert');
  });
});
