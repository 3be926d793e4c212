// Number and duration texts. "–" (en dash) stands for every missing value.

export const MISSING = '–';

/** Nearest integer, halves upward. */
export function roundHalfUp(v: number): number {
  return Math.floor(v + 0.5);
}

export function gbText(gb: number | undefined | null): string {
  return gb === undefined || gb === null || !Number.isFinite(gb) ? MISSING : `${gb.toFixed(1)} GB`;
}

export function speedText(mbPerS: number | undefined | null): string {
  if (mbPerS === undefined || mbPerS === null || !Number.isFinite(mbPerS)) return MISSING;
  if (mbPerS < 1) return `${roundHalfUp(mbPerS * 1024)} KB/s`;
  return `${mbPerS.toFixed(1)} MB/s`;
}

const two = (n: number) => String(n).padStart(2, '0');

export function durationText(seconds: number | undefined | null): string {
  if (seconds === undefined || seconds === null || !Number.isFinite(seconds) || seconds < 0) return MISSING;
  const whole = Math.floor(seconds);
  if (whole < 60) return `${whole}s`;
  const minutes = Math.floor(whole / 60);
  if (minutes < 60) return `${minutes}m ${two(whole % 60)}s`;
  return `${Math.floor(minutes / 60)}h ${two(minutes % 60)}m`;
}
