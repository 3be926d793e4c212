// Boot progress of the GPU instance: disk history, speed, ETA and runtime.

import { num, type VastaiProgress } from './types';

/** The disk the instance fills while booting, in GB (the payload's disk_space is not used). */
export const FULL_DISK_GB = 105;
const HISTORY_MAX_AGE_S = 180;
const HISTORY_MAX_SAMPLES = 30;

export interface DiskSample {
  t: number; // seconds since the epoch, fractional
  gb: number;
}

/** Positive disk use of a payload, or undefined. */
export function diskUsage(p: VastaiProgress | null | undefined): number | undefined {
  const d = num(p?.disk_usage);
  return d !== undefined && d > 0 ? d : undefined;
}

/** The disk history after one progress payload arrived at `now` (seconds). */
/** The history itself (the same array) when the payload adds nothing and clears nothing. */
export function nextDiskHistory(
  history: readonly DiskSample[],
  p: VastaiProgress,
  now: number,
): readonly DiskSample[] {
  if (p.vastai_state === 'off') return history.length === 0 ? history : [];
  const gb = diskUsage(p);
  if (gb === undefined) return history;
  return [...history, { t: now, gb }].filter((s) => now - s.t < HISTORY_MAX_AGE_S).slice(-HISTORY_MAX_SAMPLES);
}

/** MB per second between the oldest and the newest sample, or undefined. */
export function diskSpeed(history: readonly DiskSample[]): number | undefined {
  if (history.length < 2) return undefined;
  const first = history[0]!;
  const last = history[history.length - 1]!;
  const dt = last.t - first.t;
  const dgb = last.gb - first.gb;
  if (dt <= 1 || dgb <= 0) return undefined;
  return (dgb * 1024) / dt;
}

/** Seconds until the disk is full, or undefined. */
export function eta(p: VastaiProgress | null | undefined, speed: number | undefined): number | undefined {
  const gb = diskUsage(p);
  if (gb === undefined || speed === undefined) return undefined;
  const remaining = (FULL_DISK_GB - gb) * 1024;
  return remaining <= 0 ? 0 : remaining / speed;
}

/** Whole seconds since the instance started, or undefined. */
export function runtime(p: VastaiProgress | null | undefined, now: number): number | undefined {
  const start = num(p?.start_date);
  if (start === undefined || start === 0) return undefined;
  return Math.floor(now - start);
}

/** Fill of the disk bar in per cent. */
export function diskPercent(gb: number): number {
  return Math.min(100, (gb / FULL_DISK_GB) * 100);
}
