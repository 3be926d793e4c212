// The log view's lines: the newest 200 stay.

import { isObject, text, type LogLine } from './types';

export const LOG_MAX = 200;

const LEVEL_COLOURS: Record<string, string> = {
  info: '#9ca3af',
  ok: '#10b981',
  warn: '#f59e0b',
  error: '#ef4444',
};

export function levelColour(level: string): string {
  return Object.hasOwn(LEVEL_COLOURS, level) ? LEVEL_COLOURS[level]! : '#9ca3af';
}

export function readLogLine(payload: unknown): LogLine | null {
  if (!isObject(payload)) return null;
  return { time: text(payload.time), level: text(payload.level), msg: text(payload.msg) };
}

export function appendLog(lines: readonly LogLine[], line: LogLine): LogLine[] {
  const next = [...lines, line];
  return next.length > LOG_MAX ? next.slice(next.length - LOG_MAX) : next;
}
