import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The service serves the build under /frontend/, so every asset URL carries
// that base. `npm run dev` proxies the API to a service on port 8000.
const api = ['/workflows', '/noderegistry', '/ui-store', '/tasks', '/zalvekproxy', '/surrogates', '/health'];

export default defineConfig({
  base: '/frontend/',
  plugins: [react()],
  build: {
    outDir: 'tarnovafrontend',
    emptyOutDir: true,
    // The browsers widely available since spring 2023, named here rather than
    // left to the bundler's default, which moves between its releases.
    target: ['chrome111', 'edge111', 'firefox114', 'safari16.4', 'ios16.4'],
    // Nothing is inlined from another host; fonts and icons are local files.
    assetsInlineLimit: 4096,
    chunkSizeWarningLimit: 1200,
  },
  server: { proxy: Object.fromEntries(api.map((p) => [p, 'http://127.0.0.1:8000'])) },
  test: { include: ['tests/unit/**/*.test.ts'], environment: 'node' },
});
