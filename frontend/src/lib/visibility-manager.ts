// Polling follows the window: managed intervals pause while the page is hidden and catch up when
// it shows again. Agent events reach pages through here.
import { OnVisibilityChange } from './App';
import { EventsOn } from './bridge';
import { clock, type Clock } from './clock';

export type VisibilityCallback = (visible: boolean, reason?: 'blur' | 'focus') => void;

export interface VisibilitySource {
  visible(): boolean;
  subscribe(onVisibility: () => void, onBlur: () => void, onFocus: () => void): void;
}

export class VisibilityManager {
  private callbacks = new Set<VisibilityCallback>();
  private daemon = new Map<string, Set<() => void>>();
  private vis: boolean;

  constructor(
    source: VisibilitySource,
    private report: (visible: boolean) => void = () => {},
    private subscribeEvent: (name: string, cb: () => void) => void = () => {},
    private clk: () => Clock = clock,
  ) {
    this.vis = source.visible();
    this.report(this.vis);
    for (const type of ['sync_complete', 'vdev_changed', 'tunnel_changed', 'config_changed']) {
      this.subscribeEvent('daemon:' + type, () => {
        for (const cb of [...(this.daemon.get(type) ?? [])]) cb();
      });
    }
    source.subscribe(
      () => {
        const v = source.visible();
        if (v === this.vis) return;
        this.vis = v;
        for (const cb of [...this.callbacks]) cb(v);
        this.report(v);
      },
      () => this.callbacks.forEach((cb) => cb(this.vis, 'blur')),
      () => this.callbacks.forEach((cb) => cb(this.vis, 'focus')),
    );
  }

  isVisible(): boolean {
    return this.vis;
  }

  onChange(cb: VisibilityCallback): () => void {
    this.callbacks.add(cb);
    return () => this.callbacks.delete(cb);
  }

  onDaemonEvent(type: string, cb: () => void): () => void {
    let set = this.daemon.get(type);
    if (!set) this.daemon.set(type, (set = new Set()));
    set.add(cb);
    return () => set!.delete(cb);
  }

  // Runs fn every periodMs while visible; after a hidden spell of at least one period, once at
  // once on showing, then at the period again.
  createManagedInterval(fn: () => void, periodMs: number): () => void {
    let timer: number | null = null;
    let last = this.clk().now();
    const tick = () => {
      last = this.clk().now();
      fn();
    };
    const start = () => {
      if (timer === null) timer = this.clk().setInterval(tick, periodMs);
    };
    const stop = () => {
      if (timer !== null) this.clk().clearInterval(timer);
      timer = null;
    };
    if (this.vis) start();
    const unsub = this.onChange((visible, reason) => {
      if (reason) return;
      if (!visible) {
        stop();
        return;
      }
      if (this.clk().now() - last >= periodMs) tick();
      start();
    });
    return () => {
      stop();
      unsub();
    };
  }
}

export function documentSource(): VisibilitySource {
  return {
    visible: () => !document.hidden,
    subscribe(onVis, onBlur, onFocus) {
      document.addEventListener('visibilitychange', onVis);
      window.addEventListener('blur', onBlur);
      window.addEventListener('focus', onFocus);
    },
  };
}

let manager: VisibilityManager | null = null;

export function visibilityManager(): VisibilityManager {
  if (!manager) {
    manager = new VisibilityManager(
      documentSource(),
      (v) => void OnVisibilityChange(v).catch(() => {}),
      (name, cb) => EventsOn(name, cb),
    );
  }
  return manager;
}

export const onChange = (cb: VisibilityCallback) => visibilityManager().onChange(cb);
export const onDaemonEvent = (type: string, cb: () => void) => visibilityManager().onDaemonEvent(type, cb);
export const createManagedInterval = (fn: () => void, ms: number) =>
  visibilityManager().createManagedInterval(fn, ms);
