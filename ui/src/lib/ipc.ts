// The page's only contact with the application core: the bridge object that the
// window shell injects before this script runs.

export interface QuorvelBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __quorvel?: QuorvelBridge;
  }
}

export const NO_BRIDGE = 'Keine Verbindung zur Anwendung: die Seite läuft außerhalb von Quorvel Bridge.';

function bridge(): QuorvelBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__quorvel;
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE);
  try {
    return b.invoke(cmd, args ?? {}) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event: string, handler: (payload: unknown) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, handler);
}

/** The core rejects with its German text; anything else is shown as best we can. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
