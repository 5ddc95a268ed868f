// Client-side routes: one page per path, guarded pages check the login first.
import { auth } from './auth';
import { root, signal } from './signal';

export interface PageContext {
  query: URLSearchParams;
}
export type Page = (ctx: PageContext) => Node;

export interface Route {
  page: () => Promise<Page>;
  guarded: boolean;
}

export const currentPath = signal(location.pathname);
export const currentQuery = signal(new URLSearchParams(location.search));

let routes: Record<string, Route> = {};
let outlet: HTMLElement | null = null;
let dispose: (() => void) | null = null;
let seq = 0;

export function startRouter(table: Record<string, Route>, el: HTMLElement): void {
  routes = table;
  outlet = el;
  window.addEventListener('popstate', () => void show(location.pathname + location.search));
  void show(location.pathname + location.search);
}

export function goto(path: string, opts: { replace?: boolean } = {}): Promise<void> {
  if (opts.replace) history.replaceState(null, '', path);
  else history.pushState(null, '', path);
  return show(path);
}

function normalise(path: string): string {
  let p = path.replace(/\.html$/, '');
  if (p === '/index') p = '/';
  if (p.length > 1) p = p.replace(/\/+$/, '');
  return p;
}

async function show(full: string): Promise<void> {
  const my = ++seq;
  const url = new URL(full, location.origin);
  const path = normalise(url.pathname);
  if (path === '/') {
    const { authenticated } = await auth();
    if (my === seq) await goto(authenticated ? '/status' : '/login', { replace: true });
    return;
  }
  const route = routes[path];
  if (!route) {
    render(my, path, url.searchParams, () => errorPage(404, 'Not found: ' + path));
    return;
  }
  if (route.guarded) {
    const { authenticated } = await auth();
    if (my !== seq) return;
    if (!authenticated) {
      await goto('/login', { replace: true });
      return;
    }
  }
  try {
    const page = await route.page();
    if (my !== seq) return;
    render(my, path, url.searchParams, () => page({ query: url.searchParams }));
  } catch (e) {
    render(my, path, url.searchParams, () => errorPage(500, String(e)));
  }
}

function render(my: number, path: string, query: URLSearchParams, make: () => Node) {
  if (my !== seq || !outlet) return;
  dispose?.();
  outlet.replaceChildren();
  currentPath.set(path);
  currentQuery.set(query);
  dispose = root(() => {
    outlet!.append(make());
  });
  window.scrollTo(0, 0);
}

function errorPage(status: number, message: string): Node {
  const div = document.createElement('div');
  div.className = 'error-page';
  const h1 = document.createElement('h1');
  h1.textContent = String(status);
  const p = document.createElement('p');
  p.textContent = message;
  div.append(h1, p);
  return div;
}
