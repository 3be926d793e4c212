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
