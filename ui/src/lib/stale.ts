// Data that has stopped coming in is marked as old instead of looking live.

/** The live view is marked once the pipeline has not answered for this long... */
export const PIPELINE_STALE_MS = 5000;
/** ...and drawn amber from here on. */
export const PIPELINE_OLD_MS = 15000;
/** Instance progress comes every 5 s while the bridge runs; three missed ones mark it. */
export const PROGRESS_STALE_MS = 15000;

export interface StaleMark {
  text: string;
  old: boolean;
}

/**
 * The live card's mark, or null while the pipeline answers in time. A slow poll
 * (every 5 s) answers just after 5 s each time: the mark waits a second past the period.
 */
export function pipelineMark(lastAnswerMs: number | null, nowMs: number, periodMs: number): StaleMark | null {
  if (lastAnswerMs === null) return null;
  const age = nowMs - lastAnswerMs;
  if (age < Math.max(PIPELINE_STALE_MS, periodMs + 1000)) return null;
  return { text: `Stand vor ${Math.floor(age / 1000)} s`, old: age >= PIPELINE_OLD_MS };
}

/**
 * Whether the instance card shows only what was last seen: the bridge, which asks the
 * dashboard for it, stopped since (`frozen`), or no answer came for a while.
 */
export function progressStale(progressAtMs: number | null, nowMs: number, frozen: boolean): boolean {
  if (progressAtMs === null) return false;
  return frozen || nowMs - progressAtMs >= PROGRESS_STALE_MS;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Local wall-clock time as the log shows it, 09:05:03. */
export function clockText(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** The report's file name from the path the core wrote it to. */
export function fileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}
