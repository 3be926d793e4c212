import { describe, expect, it } from 'vitest';
import { currentTurn, languageRows, readLanguages, transcriptLines } from '../../src/lib/languages';

const langs = [
  { code: 'de', name: 'Deutsch' },
  { code: 'en', name: 'English' },
  { code: 'fr', name: 'Français' },
  { code: 'uk', name: 'Українська' },
];

describe('languageRows', () => {
  it.each([
    ['de always, others hidden without turns or listeners', {}, [{ name: 'Deutsch', counts: '0 Turns' }]],
    [
      'de never shows listeners; listeners only above 0',
      { translations_per_lang: { de: 5, en: 4, fr: 0 }, listener_counts: { de: 9, en: 0, uk: 2 } },
      [
        { name: 'Deutsch', counts: '5 Turns' },
        { name: 'English', counts: '4 Turns' },
        { name: 'Українська', counts: '0 Turns · 2 Hörer' },
      ],
    ],
    [
      'turns and listeners',
      { translations_per_lang: { en: 12 }, listener_counts: { en: 3 } },
      [
        { name: 'Deutsch', counts: '0 Turns' },
        { name: 'English', counts: '12 Turns · 3 Hörer' },
      ],
    ],
    [
      'counts of another type read as 0',
      { translations_per_lang: { en: '7' }, listener_counts: 'x' },
      [{ name: 'Deutsch', counts: '0 Turns' }],
    ],
  ])('%s', (_name, status, want) => expect(languageRows(langs, status)).toEqual(want));

  it('follows the list order and has no rows without languages', () => {
    const status = { translations_per_lang: { fr: 1, en: 1 } };
    expect(languageRows(langs, status).map((r) => r.name)).toEqual(['Deutsch', 'English', 'Français']);
    expect(languageRows([], status)).toEqual([]);
  });
});

describe('readLanguages', () => {
  it.each([
    [{ languages: [{ code: 'de', name: 'Deutsch' }] }, [{ code: 'de', name: 'Deutsch' }]],
    [{ languages: [{ code: 'en' }, 'x', null] }, [{ code: 'en', name: 'en' }]],
    [{}, []],
    [{ languages: 'de' }, []],
    [[], []],
  ])('%j', (reply, want) => expect(readLanguages(reply)).toEqual(want));
});

describe('pipeline status fields', () => {
  it('lists transcript lines newest first', () => {
    expect(transcriptLines({ recent_transcript: ['a', 'b', 'c'] })).toEqual(['c', 'b', 'a']);
    expect(transcriptLines({})).toEqual([]);
    expect(transcriptLines(null)).toEqual([]);
  });

  it.each([
    [12, 12],
    [12.0, 12],
    [0, undefined],
    [-3, undefined],
    ['12', undefined],
    [undefined, undefined],
  ])('current_turn %j → %s', (t, want) => expect(currentTurn({ current_turn: t })).toBe(want));
});
