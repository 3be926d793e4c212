// Shared fixtures of the browser tests: the built page served from dist/, a
// pipeline service double, Debian's Chromium and an IPC double in the page.
import { createServer } from 'node:http';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const DIST = join(UI_DIR, 'dist');
export const ARTIFACTS = resolve(UI_DIR, process.env.QUORVEL_ARTIFACTS ?? '../artifacts/page');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

function listen(server) {
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(`http://127.0.0.1:${server.address().port}`)));
}

function close(server) {
  server.closeAllConnections();
  return new Promise((ok) => server.close(ok));
}

/** Serves dist/ like the shell does: unknown paths get the page document. */
export async function startStaticServer() {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error('dist/ fehlt: erst "npm run build" ausführen');
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    let file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file) || path === '/') file = join(DIST, 'index.html');
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  const url = await listen(server);
  return { url, close: () => close(server) };
}

/** A pipeline status service whose answers the test sets; it records every path asked for. */
export async function startPipelineDouble() {
  const state = {
    status: { current_turn: 0 },
    languages: { languages: [] },
    failStatus: false,
    // Unreachable: every connection is dropped without an answer.
    down: false,
    requests: [],
  };
  const server = createServer((req, res) => {
    state.requests.push(req.url);
    if (state.down) return req.socket.destroy();
    const headers = { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' };
    if (req.url === '/status') {
      if (state.failStatus) return res.writeHead(500, headers).end('{"current_turn":0}');
      return res.writeHead(200, headers).end(JSON.stringify(state.status));
    }
    if (req.url === '/languages') return res.writeHead(200, headers).end(JSON.stringify(state.languages));
    res.writeHead(404, headers).end('{}');
  });
  const url = await listen(server);
  return { url, state, close: () => close(server) };
}

export async function launchBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'quorvel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 520, height: 640 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  // Only loopback: anything else (the built-in default pipeline address) is
  // refused before it leaves the browser, and noted for the tests.
  const blocked = [];
  await context.route(
    (url) => url.hostname !== '127.0.0.1',
    (route) => {
      blocked.push(route.request().url());
      return route.abort('addressunreachable');
    },
  );
  return {
    context,
    blocked,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/**
 * What one test file's tests share: the page's site, Chromium and, when asked for, the
 * pipeline double, and the folder for screenshots. Started before the file's first test
 * and closed after its last; the fields are set once the tests run.
 */
export function useWorld({ pipeline = false } = {}) {
  const world = {};
  before(async () => {
    world.site = await startStaticServer();
    if (pipeline) world.pipeline = await startPipelineDouble();
    world.browser = await launchBrowser();
    await mkdir(ARTIFACTS, { recursive: true });  // where the tests' screenshots go
  });
  after(async () => {
    await world.browser?.close();
    await world.pipeline?.close();
    await world.site?.close();
  });
  return world;
}

/**
 * The window shell's stand-in, installed before the page's script runs.
 * `answers` maps a command to {ok: value}, {err: text} or {hold: true}; a held
 * call waits until the test settles it with `settle`.
 */
export function installIpcDouble(answers) {
  const listeners = new Map();
  const held = new Map();
  const test = {
    calls: [],
    answers,
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    settle(cmd, how) {
      const h = held.get(cmd);
      held.delete(cmd);
      if ('err' in how) h.reject(how.err);
      else h.resolve(how.ok ?? null);
    },
    listenerCount: (event) => (listeners.get(event) ?? new Set()).size,
  };
  window.__test = test;
  window.__quorvel = {
    invoke(cmd, args) {
      test.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      const a = test.answers[cmd] ?? { ok: null };
      if (a.hold) return new Promise((resolve, reject) => held.set(cmd, { resolve, reject }));
      return 'err' in a ? Promise.reject(a.err) : Promise.resolve(a.ok ?? null);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };
}

export const CONFIG = {
  local_rtmp: 'rtmp://127.0.0.1:1935/live/obs',
  dashboard_url: 'https://dashboard.invalid',
  pipeline_url: '',
  bridge_token: 'token',
  admin_pin: '',
  ffmpeg_path: null,
};

/** Opens the page with the IPC double; waits until the page has subscribed to all three events. */
export async function openPage(browser, baseUrl, answers = {}, { colorScheme = 'light' } = {}) {
  const page = await browser.context.newPage();
  await page.emulateMedia({ colorScheme });
  await page.addInitScript(installIpcDouble, { get_config: { ok: CONFIG }, ...answers });
  await page.goto(baseUrl);
  await page.waitForFunction(() =>
    ['status-changed', 'log-line', 'vastai-progress'].every((e) => window.__test.listenerCount(e) === 1),
  );
  return page;
}

export const calls = (page) => page.evaluate(() => window.__test.calls);
export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__test.emit(e, p), [event, payload]);
export const settle = (page, cmd, how) => page.evaluate(([c, h]) => window.__test.settle(c, h), [cmd, how]);

// Event payloads as the core sends them.
export const status = (state, message = 'x', remote_rtmp = null) => ({ state, message, remote_rtmp });
export const progress = (over = {}) => ({
  vastai_state: 'starting',
  instance_id: null,
  gpu: null,
  detail: null,
  disk_usage: null,
  disk_space: null,
  cpu_util: null,
  gpu_util: null,
  inet_down: null,
  status_msg: null,
  start_date: null,
  ...over,
});
