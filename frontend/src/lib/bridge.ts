// The host's page object: calls into the program, events from it. The host installs `__lm`
// before the page's scripts run.
export interface HostShim {
  call(method: string, ...args: unknown[]): Promise<unknown>;
  on(event: string, cb: (...data: any[]) => void): () => void;
  off?(event: string): void;
  emit?(event: string, ...data: unknown[]): void;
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

export function BrowserOpenURL(url: string): void {
  void call('BrowserOpenURL', url).catch((e) => console.error('open url:', e));
}

export function ClipboardSetText(text: string): Promise<boolean> {
  return call('ClipboardSetText', text).then(() => true, () => false);
}
