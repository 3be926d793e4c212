// @vitest-environment jsdom
// A keyring that answers late (after its access prompt) fills the secret fields the
// operator has left empty, through the core's "secrets-loaded" event.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { PageState } from '../../src/lib/page.svelte';

describe('secrets loaded late', () => {
  const CONFIG = {
    local_rtmp: 'rtmp://127.0.0.1/live/obs',
    dashboard_url: 'https://dash',
    pipeline_url: 'https://pipe',
    bridge_token: '',
    admin_pin: '',
    ffmpeg_path: null,
  };

  afterEach(() => {
    delete window.__quorvel;
  });

  function coreWith(config: Record<string, unknown>) {
    const handlers = new Map<string, (payload: unknown) => void>();
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === 'get_config') return { ...config };
      throw `unbekannt: ${cmd}`;
    });
    window.__quorvel = {
      invoke,
      listen: (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    };
    return { handlers, invoke };
  }

  it('fills the named empty fields and leaves typed text and the other fields alone', async () => {
    const core = coreWith({ ...CONFIG, bridge_token: 'aus-dem-schluesselbund', admin_pin: '4711', dashboard_url: 'https://neu' });
    const page = new PageState();
    page.applyConfig(structuredClone(CONFIG));
    page.edit('dashboard_url', 'https://getippt');
    page.edit('admin_pin', '9999');

    await page.onSecretsLoaded(['bridge_token', 'admin_pin']);

    expect(core.invoke).toHaveBeenCalledWith('get_config', {});
    expect(page.config?.bridge_token).toBe('aus-dem-schluesselbund');
    expect(page.config?.admin_pin).toBe('9999');
    expect(page.config?.dashboard_url).toBe('https://getippt');
  });

  it('takes only the accounts the event names', async () => {
    coreWith({ ...CONFIG, bridge_token: 't', admin_pin: 'p' });
    const page = new PageState();
    page.applyConfig(structuredClone(CONFIG));
    await page.onSecretsLoaded(['admin_pin']);
    expect(page.config?.admin_pin).toBe('p');
    expect(page.config?.bridge_token).toBe('');
  });

  it('arrives through the event the core emits', async () => {
    const inCore: Record<string, unknown> = { ...CONFIG };
    const core = coreWith(inCore);
    const page = new PageState();
    const stop = page.start();
    await vi.waitFor(() => expect(page.config).not.toBeNull());
    expect(page.config?.bridge_token).toBe('');
    inCore.bridge_token = 'spaet';
    core.handlers.get('secrets-loaded')?.(['bridge_token']);
    await vi.waitFor(() => expect(page.config?.bridge_token).toBe('spaet'));
    stop();
  });
});
