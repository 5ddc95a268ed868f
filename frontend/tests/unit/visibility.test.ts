import { describe, expect, it } from 'vitest';
import { ManualClock } from '../../src/lib/clock';
import { VisibilityManager, type VisibilitySource } from '../../src/lib/visibility-manager';

function setup() {
  let visible = true;
  let fire = () => {};
  const source: VisibilitySource = {
    visible: () => visible,
    subscribe(onVis) {
      fire = onVis;
    },
  };
  const clock = new ManualClock(1_000_000);
  const reports: boolean[] = [];
  const vm = new VisibilityManager(source, (v) => reports.push(v), () => {}, () => clock);
  const setVisible = (v: boolean) => {
    visible = v;
    fire();
  };
  return { vm, clock, setVisible, reports };
}

describe('managed interval', () => {
  it('a 10 s interval paused a minute runs at once on showing, then every 10 s', () => {
    const { vm, clock, setVisible, reports } = setup();
    const runs: number[] = [];
    const stop = vm.createManagedInterval(() => runs.push(clock.now()), 10_000);
    clock.advance(20_000);
    expect(runs.length).toBe(2);
    setVisible(false);
    clock.advance(60_000);
    expect(runs.length).toBe(2);
    setVisible(true);
    expect(runs.length).toBe(3);
    clock.advance(9_999);
    expect(runs.length).toBe(3);
    clock.advance(1);
    expect(runs.length).toBe(4);
    clock.advance(10_000);
    expect(runs.length).toBe(5);
    expect(reports).toEqual([true, false, true]);
    stop();
    clock.advance(60_000);
    expect(runs.length).toBe(5);
    expect(clock.pending()).toBe(0);
  });

  it('a short hide does not run it early', () => {
    const { vm, clock, setVisible } = setup();
    let runs = 0;
    vm.createManagedInterval(() => runs++, 10_000);
    clock.advance(4_000);
    setVisible(false);
    clock.advance(3_000);
    setVisible(true);
    expect(runs).toBe(0);
  });
});
