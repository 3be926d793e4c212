import { afterEach, describe, expect, it, vi } from 'vitest';
import { errorText, invoke, listen, NO_BRIDGE } from '../../src/lib/ipc';

afterEach(() => vi.unstubAllGlobals());

describe('ipc', () => {
  it('without the shell: invoke rejects with a clear text, listen does nothing', async () => {
    await expect(invoke('get_config')).rejects.toBe(NO_BRIDGE);
    vi.stubGlobal('window', {});
    await expect(invoke('get_config')).rejects.toBe(NO_BRIDGE);
    expect(() => listen('log-line', () => {})()).not.toThrow();
  });

  it('passes commands, arguments and the core\'s error text through', async () => {
    const calls: unknown[] = [];
    const off = vi.fn();
    vi.stubGlobal('window', {
      __quorvel: {
        invoke: (cmd: string, args: unknown) => {
          calls.push([cmd, args]);
          return cmd === 'stop_bridge' ? Promise.reject('Bridge läuft nicht.') : Promise.resolve(7);
        },
        listen: () => off,
      },
    });
    expect(await invoke('save_config', { cfg: { a: 1 } })).toBe(7);
    await expect(invoke('stop_bridge')).rejects.toBe('Bridge läuft nicht.');
    expect(calls).toEqual([['save_config', { cfg: { a: 1 } }], ['stop_bridge', {}]]);
    listen('log-line', () => {})();
    expect(off).toHaveBeenCalledOnce();
  });

  it.each([
    ['Fehler', 'Fehler'],
    [new Error('kaputt'), 'kaputt'],
    [42, '42'],
  ])('errorText(%s) = %s', (e, want) => expect(errorText(e)).toBe(want));
});
