// Reads of the pipeline's own status service. Every failure (network, time-out,
// non-2xx status, body that is not JSON) yields null: the view keeps what it had.

export const STATUS_TIMEOUT_MS = 4000;
export const LANGUAGES_TIMEOUT_MS = 5000;

export async function fetchJson(url: string, timeoutMs: number): Promise<unknown | null> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    // The time-out covers the body as well as the head.
    const res = await fetch(url, { signal: abort.signal, credentials: 'omit' });
    if (res.status < 200 || res.status > 299) return null;
    return JSON.parse(await res.text()) as unknown;
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

export function fetchStatus(base: string): Promise<unknown | null> {
  return fetchJson(`${base}/status`, STATUS_TIMEOUT_MS);
}

export function fetchLanguages(base: string): Promise<unknown | null> {
  return fetchJson(`${base}/languages`, LANGUAGES_TIMEOUT_MS);
}

/** Polling period: fast while the instance is ready or the stream runs. */
export function pollPeriodMs(vastaiState: unknown, bridgeState: string): number {
  return vastaiState === 'ready' || bridgeState === 'streaming' ? 1500 : 5000;
}

/** Runs `request` once; its reply reaches `apply` only if not cancelled first. Returns the cancel function. */
export function requestLatest<T>(request: () => Promise<T | null>, apply: (reply: T) => void): () => void {
  let live = true;
  request().then((reply) => {
    if (live && reply !== null) apply(reply);
  });
  return () => {
    live = false;
  };
}

/**
 * Runs `request` at once and then every period; replies are handed to `apply`
 * only while this poller is current. Returns the stop function.
 */
export function startPoller<T>(
  request: () => Promise<T | null>,
  apply: (reply: T) => void,
  periodMs: number,
): () => void {
  let live = true;
  const tick = () => {
    request().then((reply) => {
      if (live && reply !== null) apply(reply);
    });
  };
  tick();
  const timer = setInterval(tick, periodMs);
  return () => {
    live = false;
    clearInterval(timer);
  };
}
