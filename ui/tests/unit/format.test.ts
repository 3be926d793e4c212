import { describe, expect, it } from 'vitest';
import { durationText, gbText, roundHalfUp, speedText } from '../../src/lib/format';

describe('durationText', () => {
  it.each([
    [0, '0s'],
    [59.9, '59s'],
    [60, '1m 00s'],
    [65, '1m 05s'],
    [3599, '59m 59s'],
    [3600, '1h 00m'],
    [7380, '2h 03m'],
    [90061, '25h 01m'],
    [-1, '–'],
    [undefined, '–'],
    [Number.NaN, '–'],
  ])('%s s → %s', (s, want) => expect(durationText(s)).toBe(want));
});

describe('speedText', () => {
  it.each([
    [0.5, '512 KB/s'],
    [0.0004, '0 KB/s'],
    [0.99999, '1024 KB/s'],
    [1, '1.0 MB/s'],
    [12.34, '12.3 MB/s'],
    [undefined, '–'],
  ])('%s MB/s → %s', (v, want) => expect(speedText(v)).toBe(want));
});

describe('gbText and rounding', () => {
  it.each([
    [42, '42.0 GB'],
    [0.25, '0.3 GB'],
    [undefined, '–'],
  ])('%s → %s', (v, want) => expect(gbText(v)).toBe(want));

  it.each([
    [2.5, 3],
    [2.49, 2],
    [-2.5, -2],
    [0, 0],
  ])('rounds %s to %s, halves upward', (v, want) => expect(roundHalfUp(v)).toBe(want));
});
