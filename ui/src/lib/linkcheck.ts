// The answer of `check_links`: one line per link, in the core's order.

export interface CheckLine {
  name: string;
  ok: boolean | null;
  message: string;
  ms: number;
  warn: boolean;
}

/** What each check is called on the page. */
export const CHECK_LABELS: Record<string, string> = {
  local_server: 'Lokaler RTMP-Server',
  obs: 'OBS',
  ffmpeg: 'ffmpeg',
  dashboard: 'Dashboard',
  admin_pin: 'Admin-PIN',
  ingest: 'Ingest',
  pipeline: 'Pipeline',
};

export function checkLabel(name: string): string {
  return CHECK_LABELS[name] ?? name;
}

/** The lines of a reply; lines that are not {name, ok, message} are left out. Null for no list. */
export function readLinkChecks(reply: unknown): CheckLine[] | null {
  if (!Array.isArray(reply)) return null;
  const lines: CheckLine[] = [];
  for (const item of reply) {
    if (typeof item !== 'object' || item === null) continue;
    const r = item as Record<string, unknown>;
    if (typeof r.name !== 'string' || typeof r.message !== 'string') continue;
    if (r.ok !== true && r.ok !== false && r.ok !== null) continue;
    lines.push({
      name: r.name,
      ok: r.ok,
      message: r.message,
      ms: typeof r.ms === 'number' ? r.ms : 0,
      warn: r.warn === true,
    });
  }
  return lines;
}

export type CheckMark = 'pass' | 'warn' | 'fail' | 'skip';

export function markOf(line: CheckLine): CheckMark {
  if (line.ok === null) return 'skip';
  if (!line.ok) return 'fail';
  return line.warn ? 'warn' : 'pass';
}

/** The symbol shown, and the word a screen reader says instead of it. */
export const MARKS: Record<CheckMark, { symbol: string; word: string }> = {
  pass: { symbol: '✓', word: 'in Ordnung' },
  warn: { symbol: '✓', word: 'in Ordnung, mit Warnung' },
  fail: { symbol: '✗', word: 'Fehler' },
  skip: { symbol: '–', word: 'nicht geprüft' },
};

/** One line over the whole list: how many passed, failed, were left out. */
export function summaryText(lines: CheckLine[]): string {
  const failed = lines.filter((l) => l.ok === false).length;
  const skipped = lines.filter((l) => l.ok === null).length;
  const warned = lines.filter((l) => l.ok === true && l.warn).length;
  if (failed === 0 && skipped === 0) {
    return warned === 0 ? 'Alle Verbindungen in Ordnung' : `Alle Verbindungen stehen, ${warned} mit Warnung`;
  }
  const parts = [`${failed} Fehler`];
  if (skipped > 0) parts.push(`${skipped} nicht geprüft`);
  if (warned > 0) parts.push(`${warned} mit Warnung`);
  return parts.join(', ');
}

/** What the check's result depends on: it is dropped once this changes. */
export function settingsKey(config: unknown, localText: string): string {
  return JSON.stringify([config, localText.trim()]);
}
