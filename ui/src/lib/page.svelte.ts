// The page's state and the operator's actions on it. Components only render it.

import { INITIAL_STATUS, isRunning, readStatus } from './bridge';
import { ffmpegPath, needsSave, pipelineBase, readConfig, withLocalUrl } from './config';
import { errorText, invoke, listen } from './ipc';
import { appendLog, readLogLine } from './log';
import { cardLook, readCause, type RelayCause } from './look';
import { meterEvidence, meterLine, readMeter, type RelayMeter } from './meter';
import { pollPeriodMs } from './pipeline';
import { fileName, pipelineMark, progressStale } from './stale';
import { diskSpeed, eta, nextDiskHistory, runtime, type DiskSample } from './progress';
import { isObject, sameJson, type Config, type Language, type LogLine, type PipelineStatus, type StatusUpdate, type VastaiProgress } from './types';

/** A result shown at the control that asked for it: `pending` while the request runs. */
export interface Note {
  kind: 'pending' | 'ok' | 'error';
  text: string;
}

// How long a success stays at its control; an error stays until the next success.
export const SAVED_NOTE_MS = 4000;
export const EXPORT_NOTE_MS = 8000;
export const INSTANCE_NOTE_MS = 10000;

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
  cause = $state.raw<RelayCause | null>(null);
  /** When the last status event and the last meter reading came (page clock, ms). */
  statusAt = $state(Date.now());
  meterAt = $state<number | null>(null);
  /** The page's clock, moved on every second, for the age of what is shown. */
  now = $state(Date.now());
  pipelineAt = $state<number | null>(null);
  progressAt = $state<number | null>(null);
  /** The bridge stopped after the last progress: no more comes until it runs again. */
  progressFrozen = $state(false);
  saveNote = $state.raw<Note | null>(null);
  exportNote = $state.raw<Note | null>(null);
  instanceNote = $state.raw<Note | null>(null);
  #timers = new Map<string, ReturnType<typeof setTimeout>>();

  running = $derived(isRunning(this.status));
  bridgeState = $derived(this.status.state);
  rateLine = $derived(meterLine(this.meter, this.status.state));
  base = $derived(pipelineBase(this.config));
  vastaiState = $derived(this.progress?.vastai_state);
  speed = $derived(diskSpeed(this.history));
  eta = $derived(eta(this.progress, this.speed));
  pinMissing = $derived(this.config === null || this.config.admin_pin === '');
  evidence = $derived(meterEvidence(this.rateLine, this.status.state, this.statusAt, this.meterAt, this.now));
  look = $derived(cardLook(this.status.state, this.evidence, this.cause, this.status.message));
  period = $derived(pollPeriodMs(this.vastaiState, this.status.state));
  pipelineMark = $derived(pipelineMark(this.pipelineAt, this.now, this.period));
  progressStale = $derived(progressStale(this.progressAt, this.now, this.progressFrozen));
  listeners = $derived(listenerTotal(this.pipeline));
  /** Stopping the instance ends a running translation: then it asks first. */
  stopNeedsConfirm = $derived(this.status.state === 'streaming' || this.listeners > 0);

  /** Loads the settings and subscribes to the core's events; returns the teardown. */
  start(): () => void {
    // A failing get_config leaves the page without settings, on purpose silent.
    invoke('get_config').then((reply) => this.applyConfig(reply), () => {});
    const offs = [
      listen('status-changed', (p) => this.onStatus(p)),
      listen('log-line', (p) => this.onLog(p)),
      listen('vastai-progress', (p) => this.onProgress(p, Date.now() / 1000)),
      listen('relay-meter', (p) => this.onMeter(p)),
      listen('relay-cause', (p) => this.onCause(p)),
      listen('secrets-loaded', (p) => void this.onSecretsLoaded(p)),
    ];
    const clock = setInterval(() => (this.now = Date.now()), 1000);
    return () => {
      offs.forEach((off) => off());
      clearInterval(clock);
      this.#timers.forEach((t) => clearTimeout(t));
      this.#timers.clear();
    };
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
  onStatus(payload: unknown, at = Date.now()): void {
    this.meter = null;
    this.meterAt = null;
    this.statusAt = at;
    this.now = Math.max(this.now, at);
    const s = readStatus(payload);
    if (s && !sameJson(s, this.status)) this.status = s;
    // A diagnosis belongs to a run: none holds once the bridge is stopped.
    if (s?.state === 'stopped') {
      this.cause = null;
      if (this.progress) this.progressFrozen = true;
    }
  }

  onCause(payload: unknown): void {
    const c = readCause(payload);
    if (c && !sameJson(c, this.cause)) this.cause = c.link === 'none' ? null : c;
  }

  onMeter(payload: unknown, at = Date.now()): void {
    const m = readMeter(payload);
    if (!m) return;
    this.meterAt = at;
    this.now = Math.max(this.now, at);
    if (!sameJson(m, this.meter)) this.meter = m;
  }

  /** A reply of the pipeline's status service (never null: failures keep the old view). */
  onPipeline(reply: unknown, at = Date.now()): void {
    this.pipelineAt = at;
    this.now = at;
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
    this.progressAt = now * 1000;
    this.progressFrozen = false;
    this.now = Math.max(this.now, now * 1000);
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

  /** The four instance and bridge buttons share one busy flag; true when the command succeeded. */
  private async act(work: () => Promise<unknown>, showError = true): Promise<boolean> {
    if (this.busy) return false;
    this.error = '';
    this.busy = true;
    try {
      await work();
      return true;
    } catch (e) {
      if (showError) this.error = errorText(e);
      throw e;
    } finally {
      this.busy = false;
    }
  }

  /** A note that goes away by itself after `ms` (none: it stays until replaced). */
  private note(slot: 'saveNote' | 'exportNote' | 'instanceNote', note: Note | null, ms?: number): void {
    const old = this.#timers.get(slot);
    if (old !== undefined) clearTimeout(old);
    this.#timers.delete(slot);
    this[slot] = note;
    if (note && ms !== undefined) {
      this.#timers.set(
        slot,
        setTimeout(() => {
          this.#timers.delete(slot);
          if (this[slot] === note) this[slot] = null;
        }, ms),
      );
    }
  }

  /** The instance commands answer at the instance card: sent at once, then the answer. */
  private async instance(cmd: 'start_vastai' | 'stop_vastai', what: 'Start' | 'Stopp'): Promise<boolean> {
    if (this.busy) return false;
    this.note('instanceNote', { kind: 'pending', text: `${what} gesendet...` });
    try {
      await this.act(() => invoke(cmd), false);
      this.note('instanceNote', { kind: 'ok', text: `${what} vom Dashboard angenommen` }, INSTANCE_NOTE_MS);
      return true;
    } catch (e) {
      this.note('instanceNote', { kind: 'error', text: `${what} fehlgeschlagen: ${errorText(e)}` });
      return false;
    }
  }

  private async bridge(work: () => Promise<unknown>): Promise<boolean> {
    try {
      return await this.act(work);
    } catch {
      return false;
    }
  }

  startVastai = () => this.instance('start_vastai', 'Start');
  stopVastai = () => this.instance('stop_vastai', 'Stopp');
  stopBridge = () => this.bridge(() => invoke('stop_bridge'));

  connect = () =>
    this.bridge(async () => {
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
      this.note('saveNote', { kind: 'ok', text: 'Gespeichert' }, SAVED_NOTE_MS);
    } catch (e) {
      this.note('saveNote', { kind: 'error', text: errorText(e) });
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
      const name = typeof path === 'string' ? fileName(path) : 'Report';
      this.note('exportNote', { kind: 'ok', text: `${name} gespeichert und in der Zwischenablage` }, EXPORT_NOTE_MS);
    } catch (e) {
      this.note('exportNote', { kind: 'error', text: errorText(e) });
    } finally {
      this.exporting = false;
    }
  };
}

/** Listeners over all languages of the pipeline's status. */
export function listenerTotal(pipeline: PipelineStatus | null): number {
  const counts = pipeline?.listener_counts;
  if (!isObject(counts)) return 0;
  let total = 0;
  for (const v of Object.values(counts)) if (typeof v === 'number' && Number.isFinite(v) && v > 0) total += v;
  return total;
}
