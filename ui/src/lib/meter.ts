// The relay meter's line under the remote URL: what the core measured on the
// forwarder's two connections, in its own German words.

import { isObject, num } from './types';

export interface RelayMeter {
  state: string;
  source_bps: number;
  ingest_bps: number;
  silent_s: number;
  message: string;
}

/** A "relay-meter" payload, or null when it is not one (no text to show). */
export function readMeter(payload: unknown): RelayMeter | null {
  if (!isObject(payload) || typeof payload.message !== 'string') return null;
  return {
    state: typeof payload.state === 'string' ? payload.state : '',
    source_bps: num(payload.source_bps) ?? 0,
    ingest_bps: num(payload.ingest_bps) ?? 0,
    silent_s: num(payload.silent_s) ?? 0,
    message: payload.message,
  };
}

/**
 * The line the status card shows: only while the bridge reports the relay running
 * ("streaming"); a reading left from before is never shown for another state.
 */
export function meterLine(meter: RelayMeter | null, bridgeState: string): RelayMeter | null {
  return bridgeState === 'streaming' ? meter : null;
}

/** Nothing reaching the ingest is the one reading the operator must act on. */
export function isStalled(meter: RelayMeter): boolean {
  return meter.state === 'stalled';
}

/** The meter's first reading comes as the relay starts; none after this long is no evidence. */
export const METER_FIRST_MS = 5000;
/** Readings come every 2 s; three missed ones and the last reading no longer counts. */
export const METER_SILENT_MS = 6000;

/**
 * What the card may take as evidence: the latest reading while it is fresh. A meter
 * that never reports, or has fallen silent, makes the stream unmonitored, never green.
 */
export function meterEvidence(
  meter: RelayMeter | null,
  bridgeState: string,
  statusAtMs: number,
  meterAtMs: number | null,
  nowMs: number,
): { state: string; message: string } | null {
  if (bridgeState !== 'streaming') return null;
  if (meter === null || meterAtMs === null || meterAtMs < statusAtMs) {
    return nowMs - statusAtMs >= METER_FIRST_MS ? { state: 'unknown', message: 'Keine Messwerte — Stream wird nicht überwacht' } : null;
  }
  const silent = nowMs - meterAtMs;
  if (silent >= METER_SILENT_MS) return { state: 'unknown', message: `Keine Messwerte seit ${Math.floor(silent / 1000)} s` };
  return meter;
}
