/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';
import { prerender } from './prerender.ts';

export default defineConfig({
  plugins: [svelte(), svelteTesting(), prerender()],
  build: {
    // The shell serves these files from memory under its own scheme; one script,
    // no preload polyfill needed in a modern web view.
    modulePreload: { polyfill: false },
    target: 'es2022',
    rolldownOptions: {
      output: {
        // Top-level names (mostly the Svelte runtime's) stay readable: they repeat
        // all over the bundle, so Brotli absorbs them for about 2 KB, and stack
        // traces from the web view stay legible.
        minify: { mangle: { toplevel: false } },
      },
    },
  },
  test: {
    environment: 'node',
    include: ['tests/unit/**/*.test.ts'],
  },
});
