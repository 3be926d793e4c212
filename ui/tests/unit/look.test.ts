// The status card's look from the bridge state, the meter's reading and the diagnosis.
import { describe, expect, it } from 'vitest';
import { announce, cardLook, causeLabel, readCause, type CardLook } from '../../src/lib/look';

const m = (state: string, message = `${state}-text`) => ({ state, message });
const c = (link: string, message: string) => ({ link, message });

describe('cardLook', () => {
  it.each([
    // bridge, meter, cause → tone, word, label, line
    ['stopped', null, null, 'off', 'Aus', 'Gestoppt', ''],
    ['polling', null, null, 'amber', 'Wartet', 'Wartet auf Vast.ai', ''],
    ['streaming', null, null, 'amber', 'Verbindet', 'Verbinde mit dem Ingest...', ''],
    ['streaming', m('connecting'), null, 'amber', 'Verbindet', 'Verbinde mit dem Ingest...', 'connecting-text'],
    ['streaming', m('flowing'), null, 'green', 'Live', 'Stream aktiv', 'flowing-text'],
    ['streaming', m('lagging'), null, 'amber', 'Verzug', 'Upload zu langsam', 'lagging-text'],
    ['streaming', m('stalled'), null, 'amber', 'Störung', 'Ingest erhält keine Daten', 'stalled-text'],
    ['streaming', m('unknown'), null, 'neutral', 'Ungeprüft', 'Stream ohne Messwerte', 'unknown-text'],
    ['streaming', m('later'), null, 'neutral', 'Ungeprüft', 'Stream ohne Messwerte', 'later-text'],
    ['error', null, null, 'red', 'Fehler', 'Fehler', ''],
    ['rebooting', null, null, 'none', 'Unbekannt', '', ''],
    // The cause takes the label; the colour stays with the evidence.
    ['streaming', m('stalled'), c('ingest', 'Ingest nimmt nichts an'), 'amber', 'Störung', 'Ingest nimmt nichts an', 'stalled-text'],
    ['streaming', m('flowing'), c('dashboard', 'Dashboard nicht erreichbar — Stream läuft weiter'), 'green', 'Live', 'Dashboard nicht erreichbar — Stream läuft weiter', 'flowing-text'],
    ['polling', null, c('obs', 'OBS sendet nicht an live/event'), 'amber', 'Wartet', 'OBS sendet nicht an live/event', ''],
    ['error', null, c('ingest', 'Ingest lehnt ab — noch belegt'), 'red', 'Fehler', 'Ingest lehnt ab — noch belegt', ''],
    ['streaming', m('flowing'), c('none', ''), 'green', 'Live', 'Stream aktiv', 'flowing-text'],
    // A late cause of a stopped bridge is not shown.
    ['stopped', null, c('ingest', 'Ingest nimmt nichts an'), 'off', 'Aus', 'Gestoppt', ''],
  ] as const)('%s + %j + %j → %s %s "%s"', (bridge, meter, cause, tone, word, label, line) => {
    const look = cardLook(bridge, meter, cause);
    expect({ tone: look.tone, word: look.word, label: look.label, line: look.line }).toEqual({ tone, word, label, line });
  });

  it.each([
    ['streaming', m('flowing'), 'Stream aktiv', 'Stream aktiv'],
    ['streaming', m('stalled'), 'Stream aktiv', 'Weiterleitung läuft'],
    ['streaming', m('lagging'), 'Stream aktiv', 'Weiterleitung läuft'],
    ['streaming', null, 'Stream aktiv', 'Weiterleitung läuft'],
    ['streaming', m('stalled'), 'Neu verbunden', 'Neu verbunden'],
    ['polling', null, 'Wiederverbinden...', 'Wiederverbinden...'],
  ] as const)('says "Stream aktiv" only with the evidence: %s %j "%s" → "%s"', (bridge, meter, message, want) => {
    expect(cardLook(bridge, meter, null, message).message).toBe(want);
  });

  it('draws the meter line as a warning unless the ingest takes the stream', () => {
    expect(cardLook('streaming', m('flowing'), null).lineWarn).toBe(false);
    expect(cardLook('streaming', m('stalled'), null).lineWarn).toBe(true);
    expect(cardLook('streaming', m('lagging'), null).lineWarn).toBe(true);
    expect(cardLook('streaming', null, null).lineWarn).toBe(false); // nothing to draw
  });
});

describe('causeLabel and readCause', () => {
  it.each([
    [c('obs', 'sendet nicht an live/event'), 'OBS: sendet nicht an live/event'],
    [c('instance', 'Wartet auf Vast.ai'), 'Wartet auf Vast.ai'],
    [c('dashboard', ''), 'Dashboard nicht erreichbar'],
    [c('instance', '  '), 'Wartet auf Vast.ai'],
    [c('none', 'x'), null],
    [c('later', ''), null],
    [c('later', 'Neue Ursache'), 'Neue Ursache'],
    [null, null],
  ])('%j → %j', (cause, want) => expect(causeLabel(cause)).toBe(want));

  it.each([
    [{ link: 'obs', message: 'OBS sendet nicht' }, { link: 'obs', message: 'OBS sendet nicht' }],
    [{ link: 'ingest' }, { link: 'ingest', message: '' }],
    [{ message: 'x' }, null],
    ['obs', null],
  ])('reads %j', (payload, want) => expect(readCause(payload)).toEqual(want));
});

describe('announce', () => {
  const look = (bridge: string, meter: string | null, cause: { link: string; message: string } | null = null): CardLook =>
    cardLook(bridge, meter === null ? null : m(meter), cause);
  const STOPPED = look('stopped', null);
  const POLLING = look('polling', null);
  const CONNECTING = look('streaming', 'connecting');
  const LIVE = look('streaming', 'flowing');
  const STALLED = look('streaming', 'stalled', c('ingest', 'Ingest nimmt nichts an'));
  const ERROR = look('error', null);

  it('walks a run: routine changes polite, the break and the recovery alert, the rate silent', () => {
    const steps: [CardLook, 'alert' | 'polite' | null, string][] = [
      [POLLING, 'polite', 'Wartet: Wartet auf Vast.ai'],
      [CONNECTING, 'polite', 'Verbindet: Verbinde mit dem Ingest...'],
      [LIVE, 'polite', 'Live: Stream aktiv'],
      [cardLook('streaming', m('flowing', 'OBS 6,2 Mbit/s → Ingest 6,2 Mbit/s'), null), null, 'Live: Stream aktiv'],
      [STALLED, 'alert', 'Störung: Ingest nimmt nichts an'],
      [CONNECTING, 'polite', 'Verbindet: Verbinde mit dem Ingest...'],
      [LIVE, 'alert', 'Live: Stream aktiv'],
      [LIVE, null, 'Live: Stream aktiv'],
      [STOPPED, 'polite', 'Aus: Gestoppt'],
    ];
    let prev = STOPPED;
    let broken = false;
    for (const [next, kind, text] of steps) {
      const a = announce(prev, next, broken);
      expect({ kind: a.kind, text: a.text }).toEqual({ kind, text });
      prev = next;
      broken = a.broken;
    }
  });

  it.each([
    ['any turn to red', POLLING, ERROR, false, 'alert'],
    ['red again', ERROR, look('error', null, c('ingest', 'Ingest nicht erreichbar')), true, 'polite'],
    ['a first live after connecting', CONNECTING, LIVE, false, 'polite'],
    ['live after a break', CONNECTING, LIVE, true, 'alert'],
    ['a stop ends a break quietly', STALLED, STOPPED, true, 'polite'],
    ['the dashboard gone while the stream flows', LIVE, look('streaming', 'flowing', c('dashboard', 'Dashboard nicht erreichbar — Stream läuft weiter')), false, 'polite'],
    ['live turning unknown', LIVE, look('streaming', 'unknown'), false, 'alert'],
  ] as const)('%s', (_, prev, next, broken, kind) => {
    expect(announce(prev, next, broken).kind).toBe(kind);
  });
});
