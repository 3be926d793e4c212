// @vitest-environment jsdom
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from '../../src/App.svelte';

const CONFIG = {
  local_rtmp: 'rtmp://127.0.0.1/live/obs',
  dashboard_url: 'https://dash.example',
  pipeline_url: 'http://127.0.0.1:9/',
  bridge_token: 'tok',
  admin_pin: '',
  ffmpeg_path: null,
};

type Handler = (args: Record<string, unknown> | undefined) => unknown;

/** Stands in for the window shell: records invokes, answers from `answers`, pushes events. */
function installBridge(answers: Record<string, Handler> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> | undefined }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  window.__quorvel = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args: structuredClone(args) });
      const answer = answers[cmd];
      return answer ? answer(args) : null;
    },
    listen: (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  const emit = async (event: string, payload: unknown) => {
    listeners.get(event)?.forEach((h) => h(payload));
    await tick();
  };
  return { calls, emit, cmds: () => calls.map((c) => c.cmd) };
}

const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

beforeEach(() => {
  // The page polls the pipeline on its own; keep these tests off the network.
  vi.stubGlobal('fetch', vi.fn(() => Promise.reject(new Error('offline'))));
});

afterEach(() => {
  delete window.__quorvel;
  vi.unstubAllGlobals();
});

async function renderLoaded(answers: Record<string, Handler> = {}) {
  const bridge = installBridge({ get_config: () => ({ ...CONFIG }), ...answers });
  render(App);
  await waitFor(() => expect(input('Lokale OBS-RTMP-URL').value).toBe(CONFIG.local_rtmp));
  return bridge;
}

describe('settings', () => {
  it('keeps unsaved edits when the advanced block closes, and saves them whole', async () => {
    const bridge = await renderLoaded();
    expect(button('Starten').disabled).toBe(true);
    expect(button('Starten').title).toBe('Admin-PIN in Erweitert eintragen');

    await fireEvent.click(button('▸ Erweitert'));
    await fireEvent.input(input('Admin-PIN (für Vast.ai Start/Stop)'), { target: { value: ' 12 34' } });
    await fireEvent.input(input('ffmpeg-Pfad (leer = mitgeliefertes ffmpeg)'), { target: { value: '   ' } });
    await fireEvent.click(button('▾ Erweitert'));
    expect(screen.queryByLabelText('Dashboard-URL')).toBeNull();
    // An unsaved PIN already unlocks the instance buttons.
    expect(button('Starten').disabled).toBe(false);
    expect(button('Starten').title).toBe('');
    expect(button('Stoppen').disabled).toBe(false);

    await fireEvent.click(button('▸ Erweitert'));
    expect(input('Admin-PIN (für Vast.ai Start/Stop)').value).toBe(' 12 34');
    await fireEvent.input(input('Lokale OBS-RTMP-URL'), { target: { value: '  rtmp://127.0.0.1/live/new  ' } });
    await fireEvent.click(button('Erweiterte Einstellungen speichern'));

    await waitFor(() => expect(bridge.cmds()).toContain('save_config'));
    expect(bridge.calls.at(-1)!.args).toEqual({
      cfg: { ...CONFIG, admin_pin: ' 12 34', ffmpeg_path: null, local_rtmp: 'rtmp://127.0.0.1/live/new' },
    });
    expect(input('Lokale OBS-RTMP-URL').value).toBe('  rtmp://127.0.0.1/live/new  ');
  });

  it('stores a trimmed ffmpeg path and shows a failed save at its button', async () => {
    const bridge = await renderLoaded({
      save_config: () => Promise.reject('Schreiben fehlgeschlagen: <b>Permission denied</b>'),
    });
    await fireEvent.click(button('▸ Erweitert'));
    await fireEvent.input(input('ffmpeg-Pfad (leer = mitgeliefertes ffmpeg)'), { target: { value: ' /opt/ff ' } });
    await fireEvent.click(button('Erweiterte Einstellungen speichern'));
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe('Schreiben fehlgeschlagen: <b>Permission denied</b>');
    expect(alert.querySelector('b')).toBeNull();
    expect(alert.parentElement!.contains(button('Erweiterte Einstellungen speichern'))).toBe(true);
    expect(document.querySelector('.error-box')).toBeNull();
    expect((bridge.calls.at(-1)!.args!.cfg as { ffmpeg_path: unknown }).ffmpeg_path).toBe('/opt/ff');
  });

  it('disables the bridge fields while running, the PIN field never', async () => {
    const bridge = await renderLoaded();
    await fireEvent.click(button('▸ Erweitert'));
    await bridge.emit('status-changed', { state: 'polling', message: 'Warte', remote_rtmp: null });
    for (const label of ['Lokale OBS-RTMP-URL', 'Dashboard-URL', 'Bridge-Token', 'ffmpeg-Pfad (leer = mitgeliefertes ffmpeg)']) {
      expect(input(label).disabled, label).toBe(true);
    }
    expect(input('Admin-PIN (für Vast.ai Start/Stop)').disabled).toBe(false);
    expect(input('Bridge-Token').type).toBe('password');
    expect(input('Admin-PIN (für Vast.ai Start/Stop)').type).toBe('password');
    expect(button('Bridge stoppen')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Bridge verbinden' })).toBeNull();
  });
});

describe('without settings', () => {
  it('stays usable when get_config fails: no advanced fields, no instance buttons, connect without save', async () => {
    const bridge = installBridge({ get_config: () => Promise.reject('kaputt') });
    render(App);
    await waitFor(() => expect(bridge.cmds()).toEqual(['get_config']));
    await fireEvent.click(button('▸ Erweitert'));
    expect(screen.queryByRole('button', { name: 'Erweiterte Einstellungen speichern' })).toBeNull();
    expect(button('Starten').disabled).toBe(true);
    expect(button('Stoppen').disabled).toBe(true);

    expect(button('Bridge verbinden').disabled).toBe(true);
    await fireEvent.input(input('Lokale OBS-RTMP-URL'), { target: { value: '   ' } });
    expect(button('Bridge verbinden').disabled).toBe(true);
    await fireEvent.input(input('Lokale OBS-RTMP-URL'), { target: { value: 'rtmp://127.0.0.1/live/x' } });
    await fireEvent.click(button('Bridge verbinden'));
    await waitFor(() => expect(bridge.cmds()).toEqual(['get_config', 'start_bridge']));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('renders without the shell at all', async () => {
    render(App);
    expect(screen.getByText('Gestoppt', { selector: '.label' })).toBeTruthy();
    expect(screen.getByText('Noch keine Einträge.')).toBeTruthy();
  });
});

describe('instance buttons', () => {
  it('hold the busy flag while a command runs and show its error at the instance card', async () => {
    let fail!: (e: string) => void;
    const bridge = await renderLoaded({
      get_config: () => ({ ...CONFIG, admin_pin: '1234' }),
      start_vastai: () => new Promise((_, reject) => (fail = reject)),
      stop_vastai: () => 'ok',
    });
    await fireEvent.click(button('Starten'));
    expect(button('Starten').disabled).toBe(true);
    expect(button('Stoppen').disabled).toBe(true);
    expect(button('Bridge verbinden').disabled).toBe(true);
    // Sent at once, shown on the instance card although no instance progress is held.
    expect(document.querySelector('.vastai-card .note')!.textContent).toBe('Start gesendet...');

    fail('HTTP 500 Internal Server Error: ');
    await waitFor(() =>
      expect(screen.getByRole('alert').textContent).toBe('Start fehlgeschlagen: HTTP 500 Internal Server Error: '),
    );
    expect(screen.getByRole('alert').closest('.vastai-card')).not.toBeNull();
    expect(button('Starten').disabled).toBe(false);

    // Nothing streams and nobody listens: one click stops.
    await fireEvent.click(button('Stoppen'));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    await waitFor(() => expect(document.querySelector('.vastai-card .note')!.textContent).toBe('Stopp vom Dashboard angenommen'));
    expect(bridge.cmds()).toEqual(['get_config', 'start_vastai', 'stop_vastai']);
  });
});

describe('assistive technology', () => {
  it('marks the advanced toggle expanded or collapsed, naming the block it controls', async () => {
    await renderLoaded();
    const toggle = button('▸ Erweitert');
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    const block = document.getElementById(toggle.getAttribute('aria-controls')!);
    expect(block).not.toBeNull();
    expect(block!.hidden).toBe(true);

    await fireEvent.click(toggle);
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    expect(block!.hidden).toBe(false);
    expect(block!.contains(input('Dashboard-URL'))).toBe(true);

    await fireEvent.click(toggle);
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    expect(block!.hidden).toBe(true);
  });

  it('announces routine changes politely, a break and a failed command assertively', async () => {
    const bridge = await renderLoaded({ stop_bridge: () => Promise.reject('Stoppen fehlgeschlagen') });
    // role "status" is a polite live region, role "alert" an assertive one.
    const polite = screen.getByRole('status');
    await bridge.emit('status-changed', { state: 'polling', message: 'Warte', remote_rtmp: null });
    expect(polite.textContent).toBe('Wartet: Wartet auf Vast.ai');
    expect(screen.queryByRole('alert')).toBeNull();

    await bridge.emit('status-changed', { state: 'error', message: 'ffmpeg-Fehler', remote_rtmp: null });
    expect(screen.getByRole('alert').textContent).toBe('Fehler: Fehler');
    expect(screen.getByRole('status')).toBe(polite);
    expect(polite.textContent).toBe('');

    await fireEvent.click(button('Bridge stoppen'));
    await waitFor(() => expect(document.querySelector('.error-box')?.textContent).toBe('Stoppen fehlgeschlagen'));
    expect(document.querySelector('.error-box')!.getAttribute('role')).toBe('alert');
  });

  it('keeps one bridge button, so the focus stays on it from "Bridge verbinden" to "Bridge stoppen" and back', async () => {
    const bridge = await renderLoaded();
    const connect = button('Bridge verbinden');
    connect.focus();
    await fireEvent.click(connect);
    await waitFor(() => expect(bridge.cmds()).toContain('start_bridge'));
    await bridge.emit('status-changed', { state: 'polling', message: 'Warte', remote_rtmp: null });
    const stop = button('Bridge stoppen');
    expect(stop).toBe(connect);
    expect(document.activeElement).toBe(stop);
    expect(stop.classList.contains('danger')).toBe(true);

    await bridge.emit('status-changed', { state: 'stopped', message: 'Gestoppt', remote_rtmp: null });
    expect(button('Bridge verbinden')).toBe(connect);
    expect(document.activeElement).toBe(connect);
    expect(connect.classList.contains('danger')).toBe(false);
  });
});
