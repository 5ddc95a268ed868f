// A small reactive core: values that effects follow, re-running when a value they read changes.
type Effect = { run: () => void; deps: Set<Set<Effect>>; cleanups: (() => void)[]; dead: boolean };

let current: Effect | null = null;
let scope: (() => void)[] | null = null;

export interface Signal<T> {
  (): T;
  set(v: T): void;
  update(f: (v: T) => T): void;
  peek(): T;
}

export function signal<T>(initial: T): Signal<T> {
  let value = initial;
  const subs = new Set<Effect>();
  const read = (() => {
    if (current) {
      subs.add(current);
      current.deps.add(subs);
    }
    return value;
  }) as Signal<T>;
  read.peek = () => value;
  read.set = (v: T) => {
    if (Object.is(v, value)) return;
    value = v;
    for (const e of [...subs]) if (!e.dead) e.run();
  };
  read.update = (f) => read.set(f(value));
  return read;
}

// Runs fn now and whenever a signal it read changes; the returned function stops it. Effects made
// inside fn, and cleanups registered with onCleanup, end before each re-run.
export function effect(fn: () => void): () => void {
  const e: Effect = {
    deps: new Set(),
    cleanups: [],
    dead: false,
    run: () => {
      clear(e);
      const prevE = current;
      const prevS = scope;
      current = e;
      scope = e.cleanups;
      try {
        fn();
      } finally {
        current = prevE;
        scope = prevS;
      }
    },
  };
  const stop = () => {
    e.dead = true;
    clear(e);
  };
  scope?.push(stop);
  e.run();
  return stop;
}

function clear(e: Effect) {
  for (const d of e.deps) d.delete(e);
  e.deps.clear();
  const c = e.cleanups.splice(0);
  for (const f of c) f();
}

export function onCleanup(f: () => void): void {
  scope?.push(f);
}

// Runs fn with signal reads not tracked.
export function untrack<T>(fn: () => T): T {
  const prev = current;
  current = null;
  try {
    return fn();
  } finally {
    current = prev;
  }
}

// Collects every effect and cleanup made inside fn; the returned function ends them all.
export function root(fn: () => void): () => void {
  const list: (() => void)[] = [];
  const prevS = scope;
  const prevE = current;
  scope = list;
  current = null;
  try {
    fn();
  } finally {
    scope = prevS;
    current = prevE;
  }
  return () => {
    for (const f of list.splice(0)) f();
  };
}
