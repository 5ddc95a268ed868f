// Runs the page tests in Chromium against the built bundle (LUMAREST_UI_DIST, else dist/).
import assert from 'node:assert/strict';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, openPage, serve, World } from './harness.mjs';
import { tests } from './pages.test.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = process.env.LUMAREST_UI_DIST ?? join(here, '../../dist');
const only = process.argv[2] ? new RegExp(process.argv[2]) : null;

const { server, origin } = await serve(dist);
const browser = await launch();
let passed = 0;
const failed = [];
for (const [name, fn] of Object.entries(tests)) {
  if (only && !only.test(name)) continue;
  const opened = [];
  const t = {
    world: (table) => new World(table),
    open: async (world, path, opts) => {
      const o = await openPage(browser, origin, world, path, opts);
      opened.push({ ...o, world });
      return o.page;
    },
  };
  const started = Date.now();
  try {
    await fn(t);
    for (const o of opened) {
      assert.deepEqual(o.world.offLoopback, [], 'requests left 127.0.0.1');
      const errors = o.world.consoleLines.filter((l) => l.startsWith('pageerror'));
      assert.deepEqual(errors, [], 'page errors');
    }
    passed++;
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed.push(name);
    console.log(`FAIL ${name}\n     ${String(e?.stack ?? e).split('\n').slice(0, 6).join('\n     ')}`);
    for (const o of opened) if (o.world.consoleLines.length) console.log('     console:', o.world.consoleLines.slice(-8).join(' | '));
  } finally {
    for (const o of opened) await o.context.close().catch(() => {});
  }
}
await browser.close();
server.close();
console.log(`${passed} passed, ${failed.length} failed${failed.length ? ': ' + failed.join(', ') : ''}`);
process.exit(failed.length ? 1 : 0);
