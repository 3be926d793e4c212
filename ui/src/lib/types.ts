// Records the page receives from the core and from the pipeline service.

export interface Config {
  local_rtmp: string;
  dashboard_url: string;
  pipeline_url: string;
  bridge_token: string;
  admin_pin: string;
  ffmpeg_path: string | null;
  [other: string]: unknown;
}

export interface StatusUpdate {
  state: string;
  message: string;
  remote_rtmp: string | null;
}

export interface LogLine {
  time: string;
  level: string;
  msg: string;
}

export interface VastaiProgress {
  vastai_state?: unknown;
  instance_id?: unknown;
  gpu?: unknown;
  detail?: unknown;
  disk_usage?: unknown;
  cpu_util?: unknown;
  gpu_util?: unknown;
  start_date?: unknown;
  [other: string]: unknown;
}

export interface PipelineStatus {
  current_turn?: unknown;
  translations_per_lang?: unknown;
  listener_counts?: unknown;
  recent_transcript?: unknown;
  [other: string]: unknown;
}

export interface Language {
  code: string;
  name: string;
}

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** A finite JSON number, or undefined for anything else (null, missing, text). */
export function num(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}

/** Text as delivered; null and missing read as empty. */
export function text(v: unknown): string {
  if (v === null || v === undefined) return '';
  return typeof v === 'string' ? v : String(v);
}

/** Whether two JSON-shaped values are equal (same content, same key order). */
export function sameJson(a: unknown, b: unknown): boolean {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}
