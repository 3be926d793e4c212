// The live view's language rows and the reading of the /languages reply.

import { isObject, num, type Language, type PipelineStatus } from './types';

export interface LanguageRow {
  name: string;
  counts: string;
}

/** The reply's `languages` as a list; absent or malformed entries are left out. */
export function readLanguages(reply: unknown): Language[] {
  const list = isObject(reply) ? reply.languages : undefined;
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).map((l) => {
    const code = typeof l.code === 'string' ? l.code : '';
    return { code, name: typeof l.name === 'string' ? l.name : code };
  });
}

function countFor(map: unknown, code: string): number {
  if (!isObject(map) || !Object.hasOwn(map, code)) return 0;
  return num(map[code]) ?? 0;
}

/** "de" always gets a row and never shows listeners; others need turns or listeners. */
export function languageRows(languages: readonly Language[], status: PipelineStatus | null): LanguageRow[] {
  const rows: LanguageRow[] = [];
  for (const { code, name } of languages) {
    const turns = countFor(status?.translations_per_lang, code);
    const listeners = countFor(status?.listener_counts, code);
    const isDe = code === 'de';
    if (!isDe && turns === 0 && listeners === 0) continue;
    let counts = `${turns} Turns`;
    if (!isDe && listeners > 0) counts += ` · ${listeners} Hörer`;
    rows.push({ name, counts });
  }
  return rows;
}

/** Transcript lines, newest (last in the list) first. */
export function transcriptLines(status: PipelineStatus | null): string[] {
  const lines = status?.recent_transcript;
  if (!Array.isArray(lines)) return [];
  return lines.map((l) => (typeof l === 'string' ? l : JSON.stringify(l))).reverse();
}

/** The turn counter when the live view should show, else undefined. */
export function currentTurn(status: PipelineStatus | null): number | undefined {
  const t = num(status?.current_turn);
  return t !== undefined && t > 0 ? t : undefined;
}
