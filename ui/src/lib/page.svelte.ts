// The page's state and the operator's actions on it. Components only render it.

import { INITIAL_STATUS, isRunning, readStatus } from './bridge';
import { ffmpegPath, needsSave, pipelineBase, readConfig, withLocalUrl } from './config';
import { errorText, invoke, listen } from './ipc';
import { appendLog, readLogLine } from './log';
import { meterLine, readMeter, type RelayMeter } from './meter';
import { diskSpeed, eta, nextDiskHistory, runtime, type DiskSample } from './progress';
import { isObject, sameJson, type Config, type Language, type LogLine, type PipelineStatus, type StatusUpdate, type VastaiProgress } from './types';

export type EditableField = 'dashboard_url' | 'bridge_token' | 'admin_pin';

export class PageState {
  config = $state.raw<Config | null>(null);
  localText = $state('');
  ffmpegText = $state('');
  advancedOpen = $state(false);
  status = $state.raw<StatusUpdate>(INITIAL_STATUS);
  meter = $state.raw<RelayMeter | null>(null);
  progress = $state.raw<VastaiProgress | null>(null);
  history = $state.raw<readonly DiskSample[]>([]);
  runtime = $state.raw<number | undefined>(undefined);
  busy = $state(false);
  error = $state('');
  pipeline = $state.raw<PipelineStatus | null>(null);
  languages = $state.raw<Language[]>([]);
  exporting = $state(false);
  log = $state.raw<LogLine[]>([]);

  running = $derived(isRunning(this.status));
  bridgeState = $derived(this.status.state);
  rateLine = $derived(meterLine(this.meter, this.status.state));
  base = $derived(pipelineBase(this.config));
  vastaiState = $derived(this.progress?.vastai_state);
  speed = $derived(diskSpeed(this.history));
  eta = $derived(eta(this.progress, this.speed));
  pinMissing = $derived(this.config === null || this.config.admin_pin === '');

  /** Loads the settings and subscribes to the core's events; returns the teardown. */
  start(): () => void {
    // A failing get_config leaves the page without settings, on purpose silent.
    invoke('get_config').then((reply) => this.applyConfig(reply), () => {});
    const offs = [
      listen('status-changed', (p) => this.onStatus(p)),
      listen('log-line', (p) => this.onLog(p)),
      listen('vastai-progress', (p) => this.onProgress(p, Date.now() / 1000)),
      listen('relay-meter', (p) => this.onMeter(p)),
      listen('secrets-loaded', (p) => void this.onSecretsLoaded(p)),
    ];
    return () => offs.forEach((off) => off());
  }

  applyConfig(reply: unknown): void {
    const cfg = readConfig(reply);
    if (!cfg) return;
    this.config = cfg;
    this.localText = cfg.local_rtmp;
    this.ffmpegText = cfg.ffmpeg_path ?? '';
  }

  /**
   * The keyring answered after the settings were loaded (a person answered its access
   * prompt): the named secrets are fetched and fill the fields the operator left empty.
   */
  async onSecretsLoaded(payload: unknown): Promise<void> {
    if (!Array.isArray(payload)) return;
    let loaded: Config | null;
    try {
      loaded = readConfig(await invoke('get_config'));
    } catch {
      return;
    }
    if (!loaded || !this.config) return;
    let next = this.config;
    for (const key of ['bridge_token', 'admin_pin'] as const) {
      if (payload.includes(key) && next[key] === '') next = { ...next, [key]: loaded[key] };
    }
    if (next !== this.config) this.config = next;
  }

  // Each reading below keeps the old value when the new one is equal: a new object
  // with the same content would still re-run every derived value and block reading
  // it, and the window would redo that work every poll while nothing visible changed.

  /** Every status event ends the meter's reading: a new state starts without an old rate. */
  onStatus(payload: unknown): void {
    this.meter = null;
    const s = readStatus(payload);
    if (s && !sameJson(s, this.status)) this.status = s;
  }

  onMeter(payload: unknown): void {
    const m = readMeter(payload);
    if (m && !sameJson(m, this.meter)) this.meter = m;
  }

  /** A reply of the pipeline's status service (never null: failures keep the old view). */
  onPipeline(reply: unknown): void {
    if (!sameJson(reply, this.pipeline)) this.pipeline = reply as PipelineStatus;
  }

  onLanguages(languages: Language[]): void {
    if (!sameJson(languages, this.languages)) this.languages = languages;
  }

  onLog(payload: unknown): void {
    const line = readLogLine(payload);
    if (line) this.log = appendLog(this.log, line);
  }

  onProgress(payload: unknown, now: number): void {
    if (!isObject(payload)) return;
    if (!sameJson(payload, this.progress)) this.progress = payload;
    this.history = nextDiskHistory(this.history, payload, now);
    this.runtime = runtime(payload, now);
  }

  edit(field: EditableField, value: string): void {
    if (this.config) this.config = { ...this.config, [field]: value };
  }

  editFfmpeg(value: string): void {
    this.ffmpegText = value;
    if (this.config) this.config = { ...this.config, ffmpeg_path: ffmpegPath(value) };
  }

  /** The four instance and bridge buttons share one busy flag. */
  private async act(work: () => Promise<unknown>): Promise<void> {
    if (this.busy) return;
    this.error = '';
    this.busy = true;
    try {
      await work();
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.busy = false;
    }
  }

  startVastai = () => this.act(() => invoke('start_vastai'));
  stopVastai = () => this.act(() => invoke('stop_vastai'));
  stopBridge = () => this.act(() => invoke('stop_bridge'));

  connect = () =>
    this.act(async () => {
      if (needsSave(this.config, this.localText)) {
        const cfg = withLocalUrl(this.config, this.localText);
        await invoke('save_config', { cfg });
        this.config = cfg;
      }
      await invoke('start_bridge');
    });

  saveAdvanced = async () => {
    if (!this.config) return;
    this.error = '';
    const cfg = withLocalUrl(this.config, this.localText);
    try {
      await invoke('save_config', { cfg });
      this.config = cfg;
    } catch (e) {
      this.error = errorText(e);
    }
  };

  exportReport = async () => {
    if (this.exporting) return;
    this.error = '';
    this.exporting = true;
    try {
      const path = await invoke('export_report');
      console.log('Report path:', path);
      this.error = '';
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.exporting = false;
    }
  };
}
