// The log view's lines: the newest 200 stay.

import { isObject, text, type LogLine } from './types';

export const LOG_MAX = 200;

// The shades depend on the colour scheme (app.css): on the light background each
// hue is darkened until the level word reaches 4.5:1.
const LEVELS = new Set(['info', 'ok', 'warn', 'error']);

export function levelColour(level: string): string {
  return `var(--log-${LEVELS.has(level) ? level : 'info'})`;
}

export function readLogLine(payload: unknown): LogLine | null {
  if (!isObject(payload)) return null;
  return { time: text(payload.time), level: text(payload.level), msg: text(payload.msg) };
}

export function appendLog(lines: readonly LogLine[], line: LogLine): LogLine[] {
  const next = [...lines, line];
  return next.length > LOG_MAX ? next.slice(next.length - LOG_MAX) : next;
}
