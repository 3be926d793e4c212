// The strip's reading of the core's "interruption" events and the relay meter's rate:
// times without a date placed on the clock, today's count and length, what the strip
// draws for the last 30 minutes.
import { describe, expect, it } from 'vitest';
import {
  instantOf,
  latestText,
  lengthText,
  marks,
  nextRates,
  ratePath,
  readInterruption,
  summaryText,
  upsert,
  WINDOW_MS,
  withHistory,
  type Interruption,
} from '../../src/lib/interruptions';

// Local wall-clock instants, whatever the test machine's zone.
const at = (h: number, m: number, s = 0, day = 4) => new Date(2027, 0, day, h, m, s).getTime();

const ended = (id: number, start: string, end: string, duration_s: number): Interruption => ({
  id, start, end, duration_s, cause: 'ingest', cause_text: 'Ingest nimmt nichts an', actions: '1 Neustart',
});

describe('readInterruption', () => {
  const PAYLOAD = { id: 2, start: '09:14:02', end: null, duration_s: 0, cause: 'obs', cause_text: 'OBS sendet nicht', actions: 'kein Neustart' };
  it.each([
    ['an open one', PAYLOAD, { ...PAYLOAD }],
    ['an ended one', { ...PAYLOAD, end: '09:14:15', duration_s: 13 }, { ...PAYLOAD, end: '09:14:15', duration_s: 13 }],
    ['a start that is no time', { ...PAYLOAD, start: '9:14' }, null],
    ['no id', { ...PAYLOAD, id: '2' }, null],
    ['not an object', [PAYLOAD], null],
  ])('%s', (_, payload, want) => {
    expect(readInterruption(payload)).toEqual(want);
  });

  it('an end replaces the start of the same id; the list stays in id order', () => {
    const open = { ...ended(2, '09:14:02', '09:14:15', 13), end: null, duration_s: 0 };
    let list = upsert([], open);
    list = upsert(list, ended(1, '08:00:00', '08:00:07', 7));
    list = upsert(list, ended(2, '09:14:02', '09:14:15', 13));
    expect(list.map((i) => [i.id, i.end])).toEqual([[1, '08:00:07'], [2, '09:14:15']]);
  });
});

describe('instantOf', () => {
  it.each([
    ['earlier today', '09:14:02', at(10, 0), at(9, 14, 2)],
    ['a few seconds in the future (clock skew) stays today', '10:00:30', at(10, 0), at(10, 0, 30)],
    ['later than now: yesterday', '23:59:50', at(0, 0, 10), at(23, 59, 50, 3)],
  ])('%s', (_, hms, now, want) => {
    expect(instantOf(hms, now)).toBe(want);
  });
});

describe('summary', () => {
  it.each([
    [[], 'Heute keine Unterbrechung'],
    [[ended(1, '09:00:00', '09:00:13', 13)], 'Heute 1 Unterbrechung · 13 s'],
    [
      [ended(1, '23:50:00', '23:51:00', 60), ended(2, '08:00:00', '08:01:05', 65), ended(3, '09:00:00', '09:01:00', 60)],
      'Heute 2 Unterbrechungen · 2 min 05 s',
    ],
  ])('%#', (list, want) => {
    // The first of the last case began yesterday: it is not today's.
    expect(summaryText(list as Interruption[], at(10, 0))).toBe(want);
  });

  it('an open interruption counts up to now and says since when', () => {
    const open = { ...ended(1, '09:59:30', '', 0), end: null };
    expect(summaryText([open], at(10, 0))).toBe('Heute 1 Unterbrechung · 30 s');
    expect(latestText([open], at(10, 0))).toBe('Unterbrochen seit 09:59:30 (30 s): Ingest nimmt nichts an');
  });

  it.each([
    [0, '0 s'],
    [59.4, '59 s'],
    [60, '1 min 00 s'],
    [3599, '59 min 59 s'],
    [3600, '1 h 00 min'],
  ])('lengthText(%d) = %s', (s, want) => {
    expect(lengthText(s)).toBe(want);
  });
});

describe('the drawing', () => {
  const now = at(10, 0);

  it('keeps 30 minutes of rates', () => {
    let rates = nextRates([], { t: now - WINDOW_MS - 1000, bps: 5 });
    rates = nextRates(rates, { t: now, bps: 6 });
    expect(rates).toEqual([{ t: now, bps: 6 }]);
  });

  it('takes back the half hour a reloaded page is handed, beside what it has since', () => {
    const since = [{ t: now - 1_000, bps: 7 }];
    const payload = {
      samples: [
        [now - WINDOW_MS - 1, 1], // older than the window
        [now - 60_000, 5],
        [now - 1_000, 9], // the page has this reading already
        [now + 1_000, 3], // after now
        ['x', 4],
        [now - 30_000, -1],
        [now - 20_000],
        [now - 10_000, 6],
      ],
    };
    expect(withHistory(since, payload, now)).toEqual([
      { t: now - 60_000, bps: 5 },
      { t: now - 10_000, bps: 6 },
      { t: now - 1_000, bps: 7 },
    ]);
    for (const bad of [null, 'x', {}, { samples: 'x' }]) expect(withHistory(since, bad, now)).toEqual(since);
  });

  it('draws a gap in the readings as nothing arriving', () => {
    const rates = [
      { t: now - 60_000, bps: 100 },
      { t: now - 58_000, bps: 100 },
      { t: now - 10_000, bps: 50 },
    ];
    const d = ratePath(rates, now, 1800, 10);
    // 30 min over 1800 units: one unit a second. Top is 100: y 2 (top) and 6 (half).
    expect(d).toBe('M1740.0,10 L1740.0,2.0 L1742.0,2.0 L1742.0,10 L1790.0,10 L1790.0,6.0 L1790.0,10 Z');
    expect(ratePath([], now, 1800, 10)).toBe('');
  });

  it('marks the interruptions in the window, an open one up to now, at least 2 units wide', () => {
    const list = [
      ended(1, '09:00:00', '09:00:10', 10), // before the window
      ended(2, '09:40:00', '09:40:01', 1),
      { ...ended(3, '09:59:00', '', 0), end: null },
    ];
    expect(marks(list, now, 1800)).toEqual([
      { id: 2, x: 600, w: 2, open: false },
      { id: 3, x: 1740, w: 60, open: true },
    ]);
  });
});
