// The strip under the status: what the ingest took over the last 30 minutes and the
// interruptions the core decided ("interruption" events). The page only shows them;
// deciding (and alerting) is the core's, as a hidden page may be suspended.

import { isObject, num } from './types';

export const WINDOW_MS = 30 * 60 * 1000;
// The meter reads every 2 s while a forwarder runs.
const GAP_MS = 5000;

export interface Interruption {
  id: number;
  start: string; // "HH:MM:SS", local wall clock
  end: string | null;
  duration_s: number;
  cause: string;
  cause_text: string;
  actions: string;
}

/** An "interruption" payload, or null when it is not one. */
export function readInterruption(payload: unknown): Interruption | null {
  if (!isObject(payload)) return null;
  const id = num(payload.id);
  if (id === undefined || typeof payload.start !== 'string' || !/^\d\d:\d\d:\d\d$/.test(payload.start)) return null;
  const end = typeof payload.end === 'string' && /^\d\d:\d\d:\d\d$/.test(payload.end) ? payload.end : null;
  return {
    id,
    start: payload.start,
    end,
    duration_s: Math.max(0, num(payload.duration_s) ?? 0),
    cause: typeof payload.cause === 'string' ? payload.cause : 'unknown',
    cause_text: typeof payload.cause_text === 'string' ? payload.cause_text : '',
    actions: typeof payload.actions === 'string' ? payload.actions : '',
  };
}

/** The list with `next` in place of the entry of its id (start, then end), in id order. */
export function upsert(list: readonly Interruption[], next: Interruption): Interruption[] {
  const out = list.filter((i) => i.id !== next.id);
  out.push(next);
  return out.sort((a, b) => a.id - b.id);
}

/**
 * The latest instant not after `now` (plus a minute of clock skew) whose local time
 * reads "HH:MM:SS": the core sends wall-clock times without a date.
 */
export function instantOf(hms: string, now: number): number {
  const [h = 0, m = 0, s = 0] = hms.split(':').map(Number);
  const d = new Date(now);
  d.setHours(h, m, s, 0);
  if (d.getTime() > now + 60_000) d.setDate(d.getDate() - 1);
  return d.getTime();
}

/** Start and end in ms; an open interruption lasts until `now`. */
export function span(i: Interruption, now: number): { from: number; to: number } {
  const from = instantOf(i.start, now);
  const to = i.end ? Math.max(from, from + i.duration_s * 1000) : Math.max(from, now);
  return { from, to };
}

export interface RateSample {
  t: number; // ms since the epoch
  bps: number; // what the ingest acknowledged
}

/** The samples of the last 30 minutes with `sample` appended. */
export function nextRates(history: readonly RateSample[], sample: RateSample): RateSample[] {
  const out = history.filter((s) => s.t > sample.t - WINDOW_MS && s.t <= sample.t);
  out.push(sample);
  return out;
}

/**
 * The half hour a reloaded page is handed back ("rate-history": `{ samples: [[ms, bps], …] }`,
 * each reading with the time the window got it), merged with what the page has since. Bad
 * entries are left out; nothing older than the window, nothing after `now`.
 */
export function withHistory(history: readonly RateSample[], payload: unknown, now: number): RateSample[] {
  const samples = (payload as { samples?: unknown } | null)?.samples;
  if (!Array.isArray(samples)) return [...history];
  const given: RateSample[] = [];
  for (const s of samples) {
    if (!Array.isArray(s) || s.length !== 2) continue;
    const [t, bps] = s;
    if (typeof t !== 'number' || typeof bps !== 'number' || !Number.isFinite(t) || !Number.isFinite(bps) || bps < 0) continue;
    if (t > now - WINDOW_MS && t <= now) given.push({ t, bps });
  }
  const seen = new Set(history.map((h) => h.t));
  return [...given.filter((g) => !seen.has(g.t)), ...history].sort((a, b) => a.t - b.t);
}

/** "13 s", "2 min 05 s", "1 h 04 min". */
export function lengthText(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, '0')} s`;
  return `${Math.floor(s / 3600)} h ${String(Math.floor((s % 3600) / 60)).padStart(2, '0')} min`;
}

/** Today's interruptions (begun since local midnight): how many, how long in all. */
export function today(list: readonly Interruption[], now: number): { count: number; seconds: number } {
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  let count = 0;
  let seconds = 0;
  for (const i of list) {
    const { from, to } = span(i, now);
    if (from < midnight.getTime()) continue;
    count++;
    seconds += i.end ? i.duration_s : (to - from) / 1000;
  }
  return { count, seconds };
}

/** The text beside the strip. */
export function summaryText(list: readonly Interruption[], now: number): string {
  const { count, seconds } = today(list, now);
  if (count === 0) return 'Heute keine Unterbrechung';
  return `Heute ${count} ${count === 1 ? 'Unterbrechung' : 'Unterbrechungen'} · ${lengthText(seconds)}`;
}

/** The latest one in words, for the line under the strip. */
export function latestText(list: readonly Interruption[], now: number): string {
  const last = list[list.length - 1];
  if (!last) return '';
  if (!last.end) {
    return `Unterbrochen seit ${last.start} (${lengthText((now - instantOf(last.start, now)) / 1000)}): ${last.cause_text}`;
  }
  return `Zuletzt ${last.start}–${last.end} (${lengthText(last.duration_s)}): ${last.cause_text}`;
}

/** Drawing coordinates: x over the 30 minutes up to `now`, y from the highest rate. */
export function ratePath(history: readonly RateSample[], now: number, width: number, height: number): string {
  const from = now - WINDOW_MS;
  const points = history.filter((s) => s.t >= from && s.t <= now);
  const first = points[0];
  const last = points[points.length - 1];
  if (!first || !last) return '';
  const top = Math.max(...points.map((s) => s.bps), 1);
  const x = (t: number) => ((t - from) / WINDOW_MS) * width;
  const y = (bps: number) => height - (bps / top) * (height - 2);
  let d = `M${x(first.t).toFixed(1)},${height}`;
  let prev: RateSample | undefined;
  for (const s of points) {
    // No reading for longer than the meter's period: no forwarder ran, nothing arrived.
    if (prev && s.t - prev.t > GAP_MS) d += ` L${x(prev.t).toFixed(1)},${height} L${x(s.t).toFixed(1)},${height}`;
    d += ` L${x(s.t).toFixed(1)},${y(s.bps).toFixed(1)}`;
    prev = s;
  }
  d += ` L${x(last.t).toFixed(1)},${height} Z`;
  return d;
}

/** The marks of the interruptions in the window: x and width. */
export function marks(list: readonly Interruption[], now: number, width: number): { id: number; x: number; w: number; open: boolean }[] {
  const from = now - WINDOW_MS;
  const out = [];
  for (const i of list) {
    const s = span(i, now);
    if (s.to < from) continue;
    const x0 = Math.max(0, ((s.from - from) / WINDOW_MS) * width);
    const x1 = Math.min(width, ((s.to - from) / WINDOW_MS) * width);
    // At least two pixels: a 5-s break in 30 minutes would be a quarter of one.
    out.push({ id: i.id, x: x0, w: Math.max(2, x1 - x0), open: i.end === null });
  }
  return out;
}
