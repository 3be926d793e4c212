import { describe, expect, it } from 'vitest';
import { diskPercent, diskSpeed, eta, nextDiskHistory, runtime, type DiskSample } from '../../src/lib/progress';

const samples = (...pairs: [number, number][]): DiskSample[] => pairs.map(([t, gb]) => ({ t, gb }));

describe('diskSpeed', () => {
  it.each([
    ['no samples', samples(), undefined],
    ['one sample', samples([100, 10]), undefined],
    ['1 s apart', samples([100, 10], [101, 12]), undefined],
    ['equal use', samples([100, 10], [110, 10]), undefined],
    ['shrinking use', samples([100, 10], [110, 9]), undefined],
    ['oldest against newest', samples([100, 10], [102, 50], [110, 11]), 102.4],
    ['half a MB/s', samples([0, 1], [2, 1 + 1 / 1024]), 0.5],
  ])('%s', (_name, history, want) => {
    const got = diskSpeed(history);
    if (want === undefined) expect(got).toBeUndefined();
    else expect(got).toBeCloseTo(want, 9);
  });
});

describe('nextDiskHistory', () => {
  it('adds a sample only for a positive disk use', () => {
    expect(nextDiskHistory([], { disk_usage: 0 }, 10)).toEqual([]);
    expect(nextDiskHistory([], { disk_usage: null }, 10)).toEqual([]);
    expect(nextDiskHistory([], { disk_usage: '5' }, 10)).toEqual([]);
    expect(nextDiskHistory([], { disk_usage: 5 }, 10)).toEqual(samples([10, 5]));
  });

  it('drops samples 180 s old or older and keeps the newest 30', () => {
    const old = samples([0, 1], [20.5, 2], [21, 3]);
    expect(nextDiskHistory(old, { disk_usage: 4 }, 200.5)).toEqual(samples([21, 3], [200.5, 4]));

    const many = Array.from({ length: 30 }, (_, i) => ({ t: i, gb: i + 1 }));
    const next = nextDiskHistory(many, { disk_usage: 99 }, 30);
    expect(next).toHaveLength(30);
    expect(next[0]).toEqual({ t: 1, gb: 2 });
    expect(next[29]).toEqual({ t: 30, gb: 99 });
  });

  it('prunes only when a sample is added', () => {
    const old = samples([0, 1]);
    expect(nextDiskHistory(old, { disk_usage: 0 }, 1000)).toEqual(old);
  });

  it('"off" empties it, even right after adding a sample', () => {
    expect(nextDiskHistory(samples([1, 1]), { vastai_state: 'off', disk_usage: 7 }, 2)).toEqual([]);
  });
});

describe('eta', () => {
  it.each([
    ['remaining at 1 MB/s', { disk_usage: 104 }, 1, 1024],
    ['full disk', { disk_usage: 105 }, 3, 0],
    ['over full', { disk_usage: 120 }, 3, 0],
    ['no speed', { disk_usage: 50 }, undefined, undefined],
    ['no disk use', { disk_usage: 0 }, 3, undefined],
    ['missing disk use', {}, 3, undefined],
  ])('%s', (_name, p, speed, want) => expect(eta(p, speed)).toBe(want));
});

describe('runtime and bar', () => {
  it.each([
    [{ start_date: 1000 }, 1065.9, 65],
    [{ start_date: 0 }, 1065, undefined],
    [{ start_date: null }, 1065, undefined],
    [{}, 1065, undefined],
    [{ start_date: 2000 }, 1000, -1000],
  ])('%j at %s → %s', (p, now, want) => expect(runtime(p, now)).toBe(want));

  it.each([
    [52.5, 50],
    [105, 100],
    [200, 100],
  ])('disk %s GB fills %s %%', (gb, want) => expect(diskPercent(gb)).toBe(want));
});
