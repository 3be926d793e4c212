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

/**
 * The language list of one pipeline address, asked for until it has come once. A
 * pipeline that is down when the page opens (the instance is usually off then) comes
 * up later: each good `/status` reply is the sign to ask again. One request at a time;
 * a reply for an address the page has left is dropped. After the first good reply (an
 * empty list too) only a new address asks again.
 */
export class LanguageLoader<T> {
  #base: string | null = null;
  #round = 0; // moves on with each new address, so older replies are recognised
  #pending = false;
  #loaded = false;

  constructor(
    private readonly request: (base: string) => Promise<T | null>,
    private readonly apply: (reply: T) => void,
  ) {}

  /** The pipeline address now in use; a new one starts over and asks at once. */
  setBase(base: string): void {
    if (base === this.#base) return;
    this.#base = base;
    this.#round++;
    this.#pending = false;
    this.#loaded = false;
    this.#ask();
  }

  /** A good `/status` reply for the current address. */
  statusAnswered(): void {
    if (!this.#loaded && !this.#pending) this.#ask();
  }

  /** Drops every reply still outstanding (the page goes away). */
  stop(): void {
    this.#round++;
    this.#base = null;
  }

  #ask(): void {
    const base = this.#base;
    if (base === null) return;
    const round = this.#round;
    this.#pending = true;
    this.request(base).then((reply) => {
      if (round !== this.#round) return;
      this.#pending = false;
      if (reply === null) return;
      this.#loaded = true;
      this.apply(reply);
    });
  }
}
