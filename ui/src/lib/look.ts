// How the status card looks: the bridge's state, the relay meter's reading and the
// supervisor's diagnosis read together. Green is earned only by evidence: the bridge
// says it streams and the meter says the ingest acknowledges data.

import { isObject } from './types';

/** The supervisor's diagnosis of the failing link ("relay-cause"). */
export interface RelayCause {
  link: string;
  message: string;
}

/** The card's colour family: `off` is the stopped grey, `none` a state the page does not know. */
export type Tone = 'green' | 'amber' | 'neutral' | 'red' | 'off' | 'none';
export type Icon = 'live' | 'wait' | 'warn' | 'unknown' | 'error' | 'off';

export interface CardLook {
  tone: Tone;
  icon: Icon;
  /** The word in the large mark, never colour alone. */
  word: string;
  /** The card's headline: what happens, or the diagnosed cause while one holds. */
  label: string;
  /** The bridge's message as the card shows it. */
  message: string;
  /** The line under the message: the meter's reading while the relay runs, else empty. */
  line: string;
  /** Whether that line is a warning (drawn in the amber text shade). */
  lineWarn: boolean;
}

/** A meter reading as far as the look needs it. */
export interface MeterReading {
  state: string;
  message: string;
}

export function readCause(payload: unknown): RelayCause | null {
  if (!isObject(payload) || typeof payload.link !== 'string') return null;
  return { link: payload.link, message: typeof payload.message === 'string' ? payload.message : '' };
}

// The word for each link, as the operator knows the parts; a cause's label always names it.
const LINK_WORD: Record<string, string> = { obs: 'OBS', ingest: 'Ingest', dashboard: 'Dashboard', instance: 'Vast.ai' };
const LINK_FALLBACK: Record<string, string> = {
  obs: 'OBS sendet nicht',
  ingest: 'Ingest nimmt nichts an',
  dashboard: 'Dashboard nicht erreichbar',
  instance: 'Wartet auf Vast.ai',
};

/** The cause's label, or null when no cause holds. */
export function causeLabel(cause: RelayCause | null): string | null {
  if (!cause || cause.link === 'none') return null;
  const word = Object.hasOwn(LINK_WORD, cause.link) ? LINK_WORD[cause.link]! : null;
  const message = cause.message.trim();
  if (message === '') return word ? LINK_FALLBACK[cause.link]! : null;
  if (word && !message.includes(word)) return `${word}: ${message}`;
  return message;
}

type Base = Omit<CardLook, 'line' | 'lineWarn' | 'message'>;

// The supervisor's message for a started relay says "Stream aktiv"; without the meter's
// evidence it says only that the relay runs.
const STARTED = 'Stream aktiv';
const RELAY_RUNS = 'Weiterleitung läuft';

const BRIDGE: Record<string, Base> = {
  stopped: { tone: 'off', icon: 'off', word: 'Aus', label: 'Gestoppt' },
  polling: { tone: 'amber', icon: 'wait', word: 'Wartet', label: 'Wartet auf Vast.ai' },
  error: { tone: 'red', icon: 'error', word: 'Fehler', label: 'Fehler' },
};

// While the bridge streams, the meter decides. No reading yet counts as connecting:
// the first one comes as the relay starts.
const STREAMING: Record<string, Base> = {
  flowing: { tone: 'green', icon: 'live', word: 'Live', label: 'Stream aktiv' },
  lagging: { tone: 'amber', icon: 'warn', word: 'Verzug', label: 'Upload zu langsam' },
  connecting: { tone: 'amber', icon: 'wait', word: 'Verbindet', label: 'Verbinde mit dem Ingest...' },
  stalled: { tone: 'amber', icon: 'warn', word: 'Störung', label: 'Ingest erhält keine Daten' },
  unknown: { tone: 'neutral', icon: 'unknown', word: 'Ungeprüft', label: 'Stream ohne Messwerte' },
};

export function cardLook(
  bridgeState: string,
  meter: MeterReading | null,
  cause: RelayCause | null,
  message = '',
): CardLook {
  let base: Base;
  let line = '';
  let lineWarn = false;
  if (bridgeState === 'streaming') {
    const state = meter?.state ?? 'connecting';
    base = Object.hasOwn(STREAMING, state) ? STREAMING[state]! : STREAMING.unknown!;
    line = meter?.message ?? '';
    lineWarn = meter !== null && base.tone !== 'green';
  } else if (Object.hasOwn(BRIDGE, bridgeState)) {
    base = BRIDGE[bridgeState]!;
  } else {
    base = { tone: 'none', icon: 'unknown', word: 'Unbekannt', label: '' };
  }
  // A cause holds only while the bridge runs; it names the link in place of the state's label.
  const caused = bridgeState === 'stopped' ? null : causeLabel(cause);
  const shown = bridgeState === 'streaming' && base.tone !== 'green' && message === STARTED ? RELAY_RUNS : message;
  return { ...base, label: caused ?? base.label, message: shown, line, lineWarn };
}

/** What a change of the card's look tells a screen reader, and whether a break is open. */
export interface Announcement {
  kind: 'alert' | 'polite' | null;
  text: string;
  broken: boolean;
}

const BROKEN: ReadonlySet<Tone> = new Set(['amber', 'neutral', 'red', 'none']);

/**
 * A break (the live stream turning into anything else, or any turn to red) and the
 * recovery from it interrupt the operator; every other change of the label waits
 * until they are idle. The rate line is never part of what is read.
 */
export function announce(prev: CardLook, next: CardLook, broken: boolean): Announcement {
  const text = next.label === '' ? next.word : `${next.word}: ${next.label}`;
  if (next.tone === 'off') return { kind: prev.label === next.label ? null : 'polite', text, broken: false };
  const breaks = (prev.tone === 'green' && BROKEN.has(next.tone)) || (next.tone === 'red' && prev.tone !== 'red');
  if (breaks) return { kind: 'alert', text, broken: true };
  if (next.tone === 'green' && broken) return { kind: 'alert', text, broken: false };
  const changed = prev.label !== next.label || prev.word !== next.word;
  return { kind: changed ? 'polite' : null, text, broken };
}
