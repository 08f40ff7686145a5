/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The page is served from the program's own embedded file set, under whatever
// origin the host gives it, so every asset path is relative and nothing is
// inlined as a data: URI (the content-security policy allows only 'self').
export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: 'es2022',
    rollupOptions: {
      onwarn(warning, warn) {
        // "use client" markers of the notification package mean nothing here.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: {
    environment: 'node',
    include: ['tests/**/*.test.{ts,tsx}'],
    watch: false,
  },
});
