// Every page timer goes through a clock, so that tests can move time by hand.
export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): number;
  clearTimeout(id: number): void;
  setInterval(fn: () => void, ms: number): number;
  clearInterval(id: number): void;
}

export const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (id) => window.clearTimeout(id),
  setInterval: (fn, ms) => window.setInterval(fn, ms),
  clearInterval: (id) => window.clearInterval(id),
};

let active: Clock = realClock;

export function clock(): Clock {
  return active;
}

export function useClock(c: Clock): void {
  active = c;
}

// A clock that moves only when told to.
export class ManualClock implements Clock {
  private t: number;
  private seq = 1;
  private timers = new Map<number, { at: number; fn: () => void; every: number }>();

  constructor(start = 0) {
    this.t = start;
  }
  now() {
    return this.t;
  }
  setTimeout(fn: () => void, ms: number) {
    const id = this.seq++;
    this.timers.set(id, { at: this.t + Math.max(0, ms), fn, every: 0 });
    return id;
  }
  clearTimeout(id: number) {
    this.timers.delete(id);
  }
  setInterval(fn: () => void, ms: number) {
    const id = this.seq++;
    const every = Math.max(1, ms);
    this.timers.set(id, { at: this.t + every, fn, every });
    return id;
  }
  clearInterval(id: number) {
    this.timers.delete(id);
  }
  // Moves time forward, firing due timers in order.
  advance(ms: number) {
    const end = this.t + ms;
    for (;;) {
      let nextId = 0;
      let next: { at: number; fn: () => void; every: number } | undefined;
      for (const [id, tm] of this.timers) {
        if (tm.at <= end && (!next || tm.at < next.at)) {
          next = tm;
          nextId = id;
        }
      }
      if (!next) break;
      this.t = next.at;
      if (next.every) next.at += next.every;
      else this.timers.delete(nextId);
      next.fn();
    }
    this.t = end;
  }
  pending() {
    return this.timers.size;
  }
}
