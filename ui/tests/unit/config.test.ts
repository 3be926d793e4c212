import { describe, expect, it } from 'vitest';
import { DEFAULT_PIPELINE_URL, ffmpegPath, needsSave, pipelineBase, readConfig, withLocalUrl } from '../../src/lib/config';
import { INITIAL_STATUS, isRunning, readStatus, stateLook } from '../../src/lib/bridge';
import { appendLog, LOG_MAX } from '../../src/lib/log';
import type { Config } from '../../src/lib/types';

const cfg = (over: Partial<Config> = {}): Config => ({
  local_rtmp: 'rtmp://a/live/x',
  dashboard_url: 'https://dash',
  pipeline_url: 'https://pipe',
  bridge_token: 't',
  admin_pin: '',
  ffmpeg_path: null,
  ...over,
});

describe('pipelineBase', () => {
  it('defaults to the built-in address', () => {
    expect(DEFAULT_PIPELINE_URL).toBe('https://pipeline.quorvel.example');
  });

  it.each([
    [null, 'https://fallback'],
    [cfg({ pipeline_url: '' }), 'https://fallback'],
    [cfg({ pipeline_url: 'https://pipe' }), 'https://pipe'],
    [cfg({ pipeline_url: 'https://pipe/' }), 'https://pipe'],
    [cfg({ pipeline_url: 'https://pipe///' }), 'https://pipe'],
    [cfg({ pipeline_url: 'https://pipe/api/' }), 'https://pipe/api'],
    [cfg({ pipeline_url: ' https://pipe ' }), ' https://pipe '],
  ])('%j → %s', (c, want) => expect(pipelineBase(c, 'https://fallback/')).toBe(want));
});

describe('settings edits', () => {
  it.each([
    ['/usr/bin/ffmpeg', '/usr/bin/ffmpeg'],
    ['  /opt/ff  ', '/opt/ff'],
    ['   ', null],
    ['', null],
  ])('ffmpeg path %j → %j', (input, want) => expect(ffmpegPath(input)).toBe(want));

  it('saves the edited settings whole with the trimmed local URL', () => {
    const c = { ...cfg({ admin_pin: 'new' }), extra: 1 };
    expect(withLocalUrl(c, '  rtmp://b  ')).toEqual({ ...c, local_rtmp: 'rtmp://b' });
  });

  it.each([
    [cfg(), 'rtmp://a/live/x', false],
    [cfg(), '  rtmp://a/live/x ', false],
    [cfg(), 'rtmp://b', true],
    [null, 'rtmp://b', false],
  ])('needsSave(%j, %j) = %s', (c, text, want) => expect(needsSave(c, text)).toBe(want));

  it('reads get_config, null ffmpeg path and unknown keys kept', () => {
    expect(readConfig({ ...cfg(), extra: 'x' })).toEqual({ ...cfg(), extra: 'x' });
    expect(readConfig('nope')).toBeNull();
    expect(readConfig(null)).toBeNull();
  });
});

describe('bridge state', () => {
  it.each([
    ['stopped', false, '#9ca3af', 'Gestoppt'],
    ['polling', true, '#f59e0b', 'Wartet auf Vast.ai'],
    ['streaming', true, '#10b981', 'Stream aktiv'],
    ['error', true, '#ef4444', 'Fehler'],
    ['rebooting', true, '', ''],
    ['toString', true, '', ''],
  ])('%s: running %s, LED %j, label %j', (state, running, led, label) => {
    expect(isRunning({ ...INITIAL_STATUS, state })).toBe(running);
    expect(stateLook(state)).toEqual({ led, label });
  });

  it('reads a status payload', () => {
    expect(readStatus({ state: 'streaming', message: 'm', remote_rtmp: 'rtmp://x' })).toEqual({
      state: 'streaming',
      message: 'm',
      remote_rtmp: 'rtmp://x',
    });
    expect(readStatus({ state: 'error', message: 'x', remote_rtmp: null })?.remote_rtmp).toBeNull();
    expect(readStatus(7)).toBeNull();
  });
});

describe('appendLog', () => {
  it('keeps the newest 200 lines', () => {
    let lines = Array.from({ length: LOG_MAX }, (_, i) => ({ time: '', level: 'info', msg: `m${i}` }));
    lines = appendLog(lines, { time: '', level: 'ok', msg: 'm200' });
    expect(lines).toHaveLength(200);
    expect(lines[0]!.msg).toBe('m1');
    expect(lines[199]!.msg).toBe('m200');
  });
});
