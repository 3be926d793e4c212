// Settings as the page edits them, and the pipeline base derived from them.

import { isObject, type Config } from './types';

export const DEFAULT_PIPELINE_URL: string =
  import.meta.env.VITE_DEFAULT_PIPELINE_URL || 'https://pipeline.quorvel.example';

/** The get_config reply as settings, or null when it is not a settings object. */
export function readConfig(reply: unknown): Config | null {
  if (!isObject(reply)) return null;
  const str = (k: string) => (typeof reply[k] === 'string' ? (reply[k] as string) : '');
  const ff = reply.ffmpeg_path;
  // Keep every key the core sent: the settings go back whole on save.
  return {
    ...reply,
    local_rtmp: str('local_rtmp'),
    dashboard_url: str('dashboard_url'),
    pipeline_url: str('pipeline_url'),
    bridge_token: str('bridge_token'),
    admin_pin: str('admin_pin'),
    ffmpeg_path: typeof ff === 'string' ? ff : null,
  };
}

/** Pipeline base URL: the setting, or the default when unset or empty; trailing slashes dropped. */
export function pipelineBase(config: Config | null, fallback: string = DEFAULT_PIPELINE_URL): string {
  const url = config?.pipeline_url ? config.pipeline_url : fallback;
  return url.replace(/\/+$/, '');
}

/** The ffmpeg path as stored: trimmed, or null when nothing is left. */
export function ffmpegPath(input: string): string | null {
  const t = input.trim();
  return t === '' ? null : t;
}

/** The settings to save: the edited ones with the trimmed local URL. */
export function withLocalUrl(config: Config, localText: string): Config {
  return { ...config, local_rtmp: localText.trim() };
}

/** Whether connecting must save first. */
export function needsSave(config: Config | null, localText: string): config is Config {
  return config !== null && localText.trim() !== config.local_rtmp;
}
