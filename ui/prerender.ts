// Writes the page's initial state (bridge stopped, no settings yet) into the built
// index.html, so that the window paints the form as soon as the document is parsed
// instead of showing an empty page until the script has run and mounted it; main.ts
// then hydrates that markup. The markup comes from Svelte's server renderer, run on
// the same sources through a short-lived Vite server in this build's own mode, so
// it matches what the client renders (component style hashes included).
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer, createServerModuleRunner, type Plugin, type ResolvedConfig } from 'vite';
import type { Component } from 'svelte';

const SLOT = '<div id="app"></div>';

async function renderInitialState(config: ResolvedConfig, entry: string): Promise<{ head: string; body: string }> {
  // Its dependency cache goes to a directory of its own: a build writes nothing into node_modules.
  const cacheDir = await mkdtemp(join(tmpdir(), 'quorvel-prerender-'));
  const server = await createServer({
    cacheDir,
    configFile: config.configFile,
    root: config.root,
    mode: config.mode,
    logLevel: 'warn',
    appType: 'custom',
    server: { middlewareMode: true, hmr: false, ws: false, watch: null },
    optimizeDeps: { noDiscovery: true, include: [] },
  });
  const runner = createServerModuleRunner(server.environments.ssr, { hmr: false });
  try {
    const { default: App } = (await runner.import(entry)) as { default: Component };
    const { render } = (await runner.import('svelte/server')) as typeof import('svelte/server');
    const { head, body } = render(App);
    return { head, body };
  } finally {
    await runner.close();
    await server.close();
    await rm(cacheDir, { recursive: true, force: true });
  }
}

export function prerender(entry = '/src/App.svelte'): Plugin {
  let config: ResolvedConfig;
  return {
    name: 'quorvel-prerender',
    apply: 'build',
    configResolved(resolved) {
      config = resolved;
    },
    transformIndexHtml: {
      order: 'post',
      async handler(html) {
        if (!html.includes(SLOT)) throw new Error(`index.html: ${SLOT} fehlt, die Seite kann nicht vorgerendert werden`);
        const { head, body } = await renderInitialState(config, entry);
        // Functions as replacements: the markup may contain "$&" and the like.
        return html.replace('</head>', () => `${head}</head>`).replace(SLOT, () => `<div id="app">${body}</div>`);
      },
    },
  };
}
