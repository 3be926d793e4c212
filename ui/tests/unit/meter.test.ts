// The relay meter's line in the status card: what is read from the core's event, when
// it shows, and that every status event ends it.
import { describe, expect, it } from 'vitest';
import { isStalled, meterEvidence, meterLine, readMeter } from '../../src/lib/meter';
import { PageState } from '../../src/lib/page.svelte';

const FLOWING = { state: 'flowing', source_bps: 6_100_000, ingest_bps: 6_050_000, silent_s: 0, message: 'OBS 6,1 Mbit/s → Ingest 6,1 Mbit/s' };
const STALLED = { state: 'stalled', source_bps: 6_100_000, ingest_bps: 0, silent_s: 4, message: 'Keine Daten beim Ingest seit 4 s' };
const CONNECTING = { state: 'connecting', source_bps: 0, ingest_bps: 0, silent_s: 0, message: 'Verbinde mit dem Ingest...' };
const streaming = { state: 'streaming', message: 'Streaming aktiv', remote_rtmp: 'rtmp://ingest/live/k' };

describe('readMeter', () => {
  it.each([
    ['flowing', FLOWING, FLOWING],
    ['stalled', STALLED, STALLED],
    ['an unknown state keeps its text', { ...FLOWING, state: 'later' }, { ...FLOWING, state: 'later' }],
    [
      'numbers of another type read as 0',
      { state: 'flowing', source_bps: '6', ingest_bps: null, silent_s: 1.5, message: 'x' },
      { state: 'flowing', source_bps: 0, ingest_bps: 0, silent_s: 1.5, message: 'x' },
    ],
    ['no message: nothing to show', { ...FLOWING, message: 7 }, null],
    ['not an object', 'OBS 6,1 Mbit/s', null],
    ['null', null, null],
  ])('%s', (_, payload, want) => {
    expect(readMeter(payload)).toEqual(want);
  });
});

describe('meterLine and isStalled', () => {
  it.each([
    ['streaming', FLOWING, FLOWING],
    ['polling', FLOWING, null],
    ['stopped', STALLED, null],
    ['error', CONNECTING, null],
    ['streaming', null, null],
  ])('bridge %s with %j → %j', (state, meter, want) => {
    expect(meterLine(meter, state)).toEqual(want);
  });

  it.each([
    [STALLED, true],
    [FLOWING, false],
    [CONNECTING, false],
    [{ ...STALLED, state: 'Stalled' }, false],
  ])('%j stalled: %s', (m, want) => expect(isStalled(m)).toBe(want));
});

describe('PageState and the meter', () => {
  it('shows the latest reading while streaming, none before, and clears it at every status event', () => {
    const page = new PageState();
    page.onMeter(FLOWING);
    expect(page.rateLine).toBeNull(); // the bridge is stopped
    page.onStatus(streaming);
    expect(page.rateLine).toBeNull(); // the status event cleared the early reading
    page.onMeter(CONNECTING);
    page.onMeter(FLOWING);
    expect(page.rateLine).toEqual(FLOWING);
    page.onMeter('kaputt'); // an unreadable payload keeps the line
    expect(page.rateLine).toEqual(FLOWING);
    page.onMeter(STALLED);
    expect(page.rateLine).toEqual(STALLED);

    // The same state again (a restarted relay, a new message) clears it too.
    page.onStatus({ ...streaming, message: 'Streaming aktiv (neu)' });
    expect(page.rateLine).toBeNull();
    page.onMeter(FLOWING);
    page.onStatus({ state: 'polling', message: 'Wiederverbinden...', remote_rtmp: null });
    expect(page.meter).toBeNull();
    page.onMeter(FLOWING); // late, after the relay ended: not shown
    expect(page.rateLine).toBeNull();
  });

  it('keeps an equal reading, replaces a changed one', () => {
    const page = new PageState();
    page.onMeter(structuredClone(FLOWING));
    const kept = page.meter;
    page.onMeter(structuredClone(FLOWING));
    expect(page.meter).toBe(kept);
    page.onMeter({ ...FLOWING, message: 'OBS 6,2 Mbit/s → Ingest 6,1 Mbit/s' });
    expect(page.meter).not.toBe(kept);
  });
});

describe('meterEvidence', () => {
  const T = 100_000;
  it.each([
    ['not streaming', FLOWING, 'polling', T, T, T + 100, null],
    ['a fresh reading', FLOWING, 'streaming', T, T + 1000, T + 6000, FLOWING],
    ['no reading yet, just started', null, 'streaming', T, null, T + 4999, null],
    ['no reading 5 s after the start', null, 'streaming', T, null, T + 5000, { state: 'unknown', message: 'Keine Messwerte — Stream wird nicht überwacht' }],
    ['a reading from before the status', FLOWING, 'streaming', T, T - 1, T + 5000, { state: 'unknown', message: 'Keine Messwerte — Stream wird nicht überwacht' }],
    ['the meter silent for 6 s', FLOWING, 'streaming', T, T + 1000, T + 8400, { state: 'unknown', message: 'Keine Messwerte seit 7 s' }],
  ] as const)('%s', (_, meter, bridge, statusAt, meterAt, now, want) => {
    expect(meterEvidence(meter, bridge, statusAt, meterAt, now)).toEqual(want);
  });

  it('never leaves the card green on an old reading', () => {
    const page = new PageState();
    page.onStatus(streaming, 1000);
    page.onMeter(FLOWING, 2000);
    page.now = 7999;
    expect(page.look.tone).toBe('green');
    page.now = 8000;
    expect(page.look.tone).toBe('neutral');
    expect(page.look.line).toBe('Keine Messwerte seit 6 s');
    page.onMeter(FLOWING, 8500); // the same reading again still counts as fresh evidence
    expect(page.look.tone).toBe('green');
  });
});
