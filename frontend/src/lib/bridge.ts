// The host's page object: calls into the program, events from it. The host installs `__lm`
// before the page's scripts run.
export interface HostShim {
  call(method: string, ...args: unknown[]): Promise<unknown>;
  on(event: string, cb: (...data: any[]) => void): () => void;
  off?(event: string): void;
  emit?(event: string, payload?: unknown): void;
  // The page's subscriptions are in place: the host delivers events from then on.
  ready?(): Promise<unknown>;
  openURL?(url: string): Promise<unknown>;
  setClipboard?(text: string): Promise<unknown>;
}

declare global {
  interface Window { __lm?: HostShim }
}

function shim(): HostShim {
  const s = window.__lm;
  if (!s) throw new Error('host bridge missing');
  return s;
}

export function call(method: string, ...args: unknown[]): Promise<unknown> {
  try {
    return shim().call(method, ...args).catch((e: unknown) => Promise.reject(errorText(e)));
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

// Rejections carry the operation's error text.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

const handlers = new Map<string, Set<() => void>>();

export function EventsOn(event: string, cb: (...data: any[]) => void): () => void {
  const off = shim().on(event, cb);
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(off);
  return () => {
    off();
    set!.delete(off);
  };
}

export function EventsOff(event: string): void {
  const set = handlers.get(event);
  if (set) for (const off of [...set]) off();
  handlers.delete(event);
  shim().off?.(event);
}

export function Ready(): void {
  void shim().ready?.()?.catch((e) => console.error('ready note:', errorText(e)));
}

// Only web addresses leave for the system browser.
export function BrowserOpenURL(url: string): void {
  if (!/^https?:\/\//i.test(url)) return;
  const s = shim();
  const p = s.openURL ? s.openURL(url) : s.call('BrowserOpenURL', url);
  void p.catch((e) => console.error('open url:', errorText(e)));
}

export function ClipboardSetText(text: string): Promise<boolean> {
  const s = shim();
  const p = s.setClipboard ? s.setClipboard(text) : s.call('ClipboardSetText', text);
  return p.then(() => true, () => false);
}
