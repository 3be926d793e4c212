// Bridge state as the status card shows it.

import { isObject, type StatusUpdate } from './types';

export const INITIAL_STATUS: StatusUpdate = { state: 'stopped', message: 'Gestoppt', remote_rtmp: null };

const STATES: Record<string, { led: string; label: string }> = {
  stopped: { led: '#9ca3af', label: 'Gestoppt' },
  polling: { led: '#f59e0b', label: 'Wartet auf Vast.ai' },
  streaming: { led: '#10b981', label: 'Stream aktiv' },
  error: { led: '#ef4444', label: 'Fehler' },
};

export function stateLook(state: string): { led: string; label: string } {
  return Object.hasOwn(STATES, state) ? STATES[state]! : { led: '', label: '' };
}

/** Anything but "stopped" counts as running, unknown states included. */
export function isRunning(status: StatusUpdate): boolean {
  return status.state !== 'stopped';
}

export function readStatus(payload: unknown): StatusUpdate | null {
  if (!isObject(payload)) return null;
  const s = payload.state;
  const r = payload.remote_rtmp;
  return {
    state: typeof s === 'string' ? s : String(s),
    message: typeof payload.message === 'string' ? payload.message : '',
    remote_rtmp: typeof r === 'string' ? r : null,
  };
}
