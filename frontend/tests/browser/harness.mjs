// Chromium runs of the built pages: a static server on loopback, the host bridge answered from
// fixture tables, and any request that leaves 127.0.0.1 failing the test.
import { createServer } from 'node:http';
import { readFile, stat, mkdir } from 'node:fs/promises';
import { dirname, extname, join, normalize } from 'node:path';
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));

const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2', '.woff': 'font/woff', '.json': 'application/json', '.png': 'image/png',
};

export async function serve(dir) {
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      let p = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, '');
      let file = join(dir, p);
      let st = await stat(file).catch(() => null);
      if (!st || st.isDirectory()) {
        file = join(dir, p === '/' ? 'index.html' : p.replace(/\/$/, '') + '.html');
        st = await stat(file).catch(() => null);
      }
      if (!st) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, {
        'content-type': types[extname(file)] ?? 'application/octet-stream',
        'content-security-policy': "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; script-src 'self'",
      });
      res.end(await readFile(file));
    } catch (e) {
      res.writeHead(500).end(String(e));
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// The host's message handler as the page sees it: {id, m, a} in, the JSON text of the answer out.
const fakeHost = () => {
  window.webkit = {
    messageHandlers: {
      lm: {
        postMessage: (msg) =>
          window.__lmTestBridge(msg.m, msg.a).then((r) => {
            if (r && 'err' in r) return Promise.reject(r.err);
            return JSON.stringify(r?.ok ?? null);
          }),
      },
    },
  };
};

// The desktop program's page shim when the tree has it, else a stand-in of the same shape.
const shimFile = [process.env.LUMAREST_UI_SHIM, join(here, '../../../cmd/lumarest-ui/app/shell/page-shim.js')]
  .filter(Boolean).find((f) => existsSync(f));
const standInShim = `(function () {
  if (window.__lm) return;
  var handlers = Object.create(null);
  var id = 1;
  function post(m, a) {
    return window.webkit.messageHandlers.lm.postMessage({ id: id++, m: m, a: a }).then(function (t) { return t ? JSON.parse(t) : null; });
  }
  window.__lm = {
    call: function (m) { return post(m, Array.prototype.slice.call(arguments, 1)); },
    on: function (n, f) { (handlers[n] = handlers[n] || []).push(f); return function () { var l = handlers[n] || []; var i = l.indexOf(f); if (i >= 0) l.splice(i, 1); }; },
    off: function (n) { delete handlers[n]; },
    emit: function (n, p) { (handlers[n] || []).slice().forEach(function (f) { f(p); }); },
    ready: function () { return post('lm.ready', []); },
    openURL: function (u) { return post('BrowserOpenURL', [String(u)]); },
    setClipboard: function (t) { return post('ClipboardSetText', [String(t)]); }
  };
})();`;

export function baseState() {
  return {
    Authenticated: true,
    AuthToken: '',
    AppState: { agent: 'Running', tunnel: 'Running' },
    Peers: [],
    AllTraffic: '',
    AllTrafficGateway: '',
    AllTrafficSupported: true,
    Config: {
      ConfigServer: 'https://app.lumarest.net',
      Username: 'ada',
      AccountID: 'acct',
      NodeID: 'acct.ada.1',
      NodeName: 'ada-laptop',
      Wireguard: {
        Self: { SecureIP: '100.64.0.2', Endpoint: '192.168.1.20:51820', LocalIP: '192.168.1.20', AccessControl: true, ACL: [], NetworkGateway: false },
        Peers: [
          { NodeID: 'acct.ada.1', Name: 'ada-laptop' },
          { NodeID: 'acct.ada.2', Name: 'office-gw', NetworkGateway: true },
          { NodeID: 'acct.ada.3', Name: 'far-gw', NetworkGateway: true },
          { NodeID: 'acct.ada.4', Name: 'nas', Description: 'storage' },
        ],
      },
    },
  };
}

// One test's world: the answers by operation name (a value, or a function of the arguments that
// may throw to reject), and every call the page made.
export class World {
  constructor(table) {
    this.calls = [];
    this.offLoopback = [];
    this.consoleLines = [];
    this.table = {
      GetAgentState: () => this.state,
      CheckAuthentication: () => !!this.state.Authenticated,
      OnVisibilityChange: null,
      GetVersionInfo: { Version: '1.3.4', Build: '261113.1125' },
      'lm.ready': null,
      BrowserOpenURL: null,
      ClipboardSetText: null,
      ...table,
    };
    this.state = baseState();
  }
  answer(method, args) {
    this.calls.push({ method, args });
    if (!(method in this.table)) return { err: `no fixture for ${method}` };
    const v = this.table[method];
    try {
      return { ok: typeof v === 'function' ? v(...args) : v ?? null };
    } catch (e) {
      return { err: e instanceof Error ? e.message : String(e) };
    }
  }
  callsOf(method) {
    return this.calls.filter((c) => c.method === method);
  }
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.LUMAREST_CHROMIUM ?? '/usr/lib/chromium/chromium',
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--no-sandbox'],
  });
}

export async function openPage(browser, origin, world, path, opts = {}) {
  const context = await browser.newContext({ viewport: { width: 600, height: 640 } });
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (u.hostname !== '127.0.0.1') {
      world.offLoopback.push(u.href);
      return route.abort();
    }
    return route.continue();
  });
  const page = await context.newPage();
  page.on('console', (m) => world.consoleLines.push(m.text()));
  page.on('pageerror', (e) => world.consoleLines.push('pageerror: ' + e.message));
  await page.exposeBinding('__lmTestBridge', (_src, method, args) => world.answer(method, args));
  await page.addInitScript(fakeHost);
  await page.addInitScript({ content: shimFile ? readFileSync(shimFile, 'utf8') : standInShim });
  if (opts.clock) await page.clock.install();
  await page.goto(origin + path);
  return { page, context };
}

export async function shot(page, name) {
  const dir = process.env.LUMAREST_UI_SHOTS;
  if (!dir) return;
  await mkdir(dir, { recursive: true });
  await page.screenshot({ path: join(dir, name + '.png'), fullPage: true });
}
