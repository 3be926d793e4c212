// The page's state keeps its old value when a reading brings the same content: the
// window then has nothing to recompute, lay out or paint while nothing changed.
import { describe, expect, it } from 'vitest';
import { PageState } from '../../src/lib/page.svelte';
import { nextDiskHistory } from '../../src/lib/progress';
import { sameJson } from '../../src/lib/types';

const STATUS = { state: 'streaming', message: 'Stream aktiv', remote_rtmp: 'rtmp://ingest/live/x' };
const PIPELINE = { current_turn: 42, translations_per_lang: { de: 40 }, recent_transcript: ['Willkommen.'] };
const PROGRESS = { vastai_state: 'ready', disk_usage: 105, cpu_util: 35, gpu: 'RTX 4090' };

describe('PageState keeps equal readings', () => {
  const cases: {
    name: string;
    read: (page: PageState, payload: unknown) => void;
    get: (page: PageState) => unknown;
    first: unknown;
    changed: unknown;
  }[] = [
    { name: 'status', read: (p, v) => p.onStatus(v), get: (p) => p.status, first: STATUS, changed: { ...STATUS, message: 'Wiederverbinden...' } },
    { name: 'pipeline', read: (p, v) => p.onPipeline(v), get: (p) => p.pipeline, first: PIPELINE, changed: { ...PIPELINE, current_turn: 43 } },
    { name: 'progress', read: (p, v) => p.onProgress(v, 1000), get: (p) => p.progress, first: PROGRESS, changed: { ...PROGRESS, cpu_util: 36 } },
    {
      name: 'languages',
      read: (p, v) => p.onLanguages(v as { code: string; name: string }[]),
      get: (p) => p.languages,
      first: [{ code: 'de', name: 'Deutsch' }],
      changed: [{ code: 'de', name: 'Deutsch' }, { code: 'en', name: 'English' }],
    },
  ];

  it.each(cases)('$name: an equal reading keeps the old object, a changed one replaces it', ({ read, get, first, changed }) => {
    const page = new PageState();
    read(page, structuredClone(first));
    const kept = get(page);
    expect(kept).toEqual(first);

    read(page, structuredClone(first));
    expect(get(page)).toBe(kept);

    read(page, structuredClone(changed));
    expect(get(page)).not.toBe(kept);
    expect(get(page)).toEqual(changed);
  });

  it('a repeated progress payload still moves the runtime clock and the disk history on', () => {
    const page = new PageState();
    const payload = { ...PROGRESS, start_date: 1000 };
    page.onProgress(structuredClone(payload), 1010);
    page.onProgress(structuredClone(payload), 1015);
    expect(page.runtime).toBe(15);
    expect(page.history.map((s) => s.t)).toEqual([1010, 1015]);
  });
});

describe('nextDiskHistory without a sample', () => {
  it('returns the same array, so nothing downstream recomputes', () => {
    const old = [{ t: 1, gb: 5 }];
    expect(nextDiskHistory(old, { vastai_state: 'starting' }, 2)).toBe(old);
    expect(nextDiskHistory(old, { disk_usage: 0 }, 2)).toBe(old);
    const empty: { t: number; gb: number }[] = [];
    expect(nextDiskHistory(empty, { vastai_state: 'off' }, 2)).toBe(empty);
  });

  it('still clears when the instance is off, and adds a positive sample', () => {
    const old = [{ t: 1, gb: 5 }];
    expect(nextDiskHistory(old, { vastai_state: 'off', disk_usage: 9 }, 2)).toEqual([]);
    expect(nextDiskHistory(old, { disk_usage: 6 }, 2)).toEqual([old[0], { t: 2, gb: 6 }]);
  });
});

describe('sameJson', () => {
  it.each([
    [{ a: 1, b: [1, 2] }, { a: 1, b: [1, 2] }, true],
    [{ a: 1 }, { a: 2 }, false],
    [null, null, true],
    [null, {}, false],
    [[1, 2], [2, 1], false],
    ['x', 'x', true],
  ])('%j vs %j → %s', (a, b, want) => {
    expect(sameJson(a, b)).toBe(want);
  });
});
