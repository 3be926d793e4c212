// Types of the shared browser-test fixtures in harness.mjs, for the TypeScript tests.
import type { BrowserContext, Page } from 'playwright-core';

export const UI_DIR: string;
export const DIST: string;
export const ARTIFACTS: string;

export function startStaticServer(): Promise<{ url: string; close(): Promise<void> }>;

export interface PipelineDoubleState {
  status: unknown;
  languages: unknown;
  failStatus: boolean;
  /** Every connection is dropped without an answer. */
  down: boolean;
  requests: string[];
}
export function startPipelineDouble(): Promise<{ url: string; state: PipelineDoubleState; close(): Promise<void> }>;

export interface TestBrowser {
  context: BrowserContext;
  blocked: string[];
  close(): Promise<void>;
}
export function launchBrowser(): Promise<TestBrowser>;

export interface World {
  site: Awaited<ReturnType<typeof startStaticServer>>;
  browser: TestBrowser;
}
export interface WorldWithPipeline extends World {
  pipeline: Awaited<ReturnType<typeof startPipelineDouble>>;
}
/** The file's site, Chromium and (asked for) pipeline double: started before its tests, closed after them. */
export function useWorld(options: { pipeline: true }): WorldWithPipeline;
export function useWorld(options?: { pipeline?: false }): World;

export interface Config {
  local_rtmp: string;
  dashboard_url: string;
  pipeline_url: string;
  bridge_token: string;
  admin_pin: string;
  ffmpeg_path: string | null;
}
export const CONFIG: Config;

/** A command's answer: {ok: value}, {err: text} or {hold: true} (settled later with `settle`). */
export type Answer = { ok?: unknown } | { err: unknown } | { hold: true };

/** The window shell's stand-in, for `page.addInitScript`: records commands and answers from `answers`. */
export function installIpcDouble(answers: Record<string, Answer>): void;
export function openPage(
  browser: TestBrowser,
  baseUrl: string,
  answers?: Record<string, Answer>,
  options?: { colorScheme?: 'light' | 'dark' },
): Promise<Page>;
export function calls(page: Page): Promise<{ cmd: string; args: Record<string, unknown> }[]>;
export function emit(page: Page, event: string, payload: unknown): Promise<void>;
export function settle(page: Page, cmd: string, how: { ok?: unknown } | { err: unknown }): Promise<void>;
/** A "status-changed" payload. */
export function status(
  state: string,
  message?: string,
  remote_rtmp?: string | null,
): { state: string; message: string; remote_rtmp: string | null };
/** A "vastai-progress" payload: every key null but the state, then `over`. */
export function progress(over?: Record<string, unknown>): Record<string, unknown>;
