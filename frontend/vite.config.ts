import { defineConfig, type Plugin } from 'vite';

// Every route has its own entry document, all alike, so that the host can serve any path.
const routes = ['about', 'access', 'alerts', 'alerts-webhook', 'apps', 'devices', 'gateways', 'login', 'logs',
  'scan', 'settings', 'status'];

function entries(): Plugin {
  return {
    name: 'lumarest-entries',
    enforce: 'post',
    generateBundle(_opts, bundle) {
      const index = bundle['index.html'];
      if (!index || index.type !== 'asset') throw new Error('index.html missing from the bundle');
      for (const r of routes) this.emitFile({ type: 'asset', fileName: `${r}.html`, source: index.source });
      const stamp = process.env.LUMAREST_UI_STAMP ?? new Date().toISOString();
      this.emitFile({ type: 'asset', fileName: 'version.json', source: JSON.stringify({ build: stamp }) + '\n' });
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [entries()],
  build: {
    outDir: process.env.LUMAREST_UI_OUT ?? 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsDir: '_app/immutable',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
});
