// Marks for data that stopped coming in.
import { describe, expect, it } from 'vitest';
import { clockText, fileName, pipelineMark, progressStale } from '../../src/lib/stale';

describe('pipelineMark', () => {
  const T = 1_000_000;
  it.each([
    [null, 60_000, 1500, null],
    [T, T + 4_999, 1500, null],
    [T, T + 5_000, 1500, { text: 'Stand vor 5 s', old: false }],
    [T, T + 12_400, 1500, { text: 'Stand vor 12 s', old: false }],
    [T, T + 15_000, 1500, { text: 'Stand vor 15 s', old: true }],
    // The slow poll answers every 5 s: no mark for the usual wait.
    [T, T + 5_500, 5000, null],
    [T, T + 6_000, 5000, { text: 'Stand vor 6 s', old: false }],
  ])('answered at %j, now %j, period %j → %j', (at, now, period, want) => {
    expect(pipelineMark(at, now, period)).toEqual(want);
  });
});

describe('progressStale', () => {
  it.each([
    [null, 0, true, false],
    [1000, 1000, true, true],
    [1000, 15_999, false, false],
    [1000, 16_000, false, true],
  ])('progress at %j, now %j, bridge stopped since: %s → %s', (at, now, frozen, want) => {
    expect(progressStale(at, now, frozen)).toBe(want);
  });
});

describe('texts', () => {
  it('formats the local time and the report file name', () => {
    expect(clockText(new Date(2026, 0, 4, 9, 5, 3).getTime())).toBe('09:05:03');
    expect(fileName('/Users/op/Desktop/quorvel-report-s1.md')).toBe('quorvel-report-s1.md');
    expect(fileName('C:\\x\\r.md')).toBe('r.md');
    expect(fileName('r.md')).toBe('r.md');
  });
});
