// Runs the `main(args)` export of a TypeScript module under Node through Vite's server-side module
// loader, so Node-side tools (the vector runner, the benchmarks) need no separate build step.
import { fileURLToPath } from 'node:url';
import { createServer } from 'vite';

const uiRoot = fileURLToPath(new URL('../..', import.meta.url));

export async function runTypeScriptMain(modulePath, args) {
  const server = await createServer({
    root: uiRoot,
    configFile: false,
    logLevel: 'error',
    appType: 'custom',
    server: { middlewareMode: true, hmr: false, watch: null },
    optimizeDeps: { noDiscovery: true, include: [] },
    // Modules outside the UI folder (the benchmarks) find the UI's own Vite.
    resolve: { alias: [{ find: /^vite$/, replacement: fileURLToPath(import.meta.resolve('vite')) }] },
  });
  try {
    const module = await server.ssrLoadModule(modulePath);
    return await module.main(args);
  } finally {
    await server.close();
  }
}
