import { h } from '../lib/dom';
import { icon } from '../lib/icons';
import { onCleanup, signal } from '../lib/signal';
import { title } from '../lib/store';
import { ClearLogBuffer, GetLogLevel, LoadLog, LogSource, RunDoctor, SetLogLevel } from '../lib/App';
import { ClipboardSetText, EventsOn, errorText } from '../lib/bridge';
import { clock } from '../lib/clock';
import { isProblemLine } from '../logic/message';

const levels = ['error', 'warn', 'info', 'debug', 'trace'];

function lines(v: unknown): string[] {
  return Array.isArray(v) ? v.map((x) => String(x)) : [];
}

export default function logsPage(): Node {
  title.set('Lumarest Agent Log');
  const source = signal('');
  const level = signal('info');
  const text = signal('');
  const levelOpen = signal(false);
  const doctorOpen = signal(false);
  const report = signal('');
  const running = signal(false);
  const ranAt = signal('');

  let view: HTMLElement | null = null;
  const toEnd = () => queueMicrotask(() => view && (view.scrollTop = view.scrollHeight));

  LogSource().then((s) => source.set(String(s ?? '')), () => {});
  GetLogLevel().then((l) => l && level.set(l), () => {});
  onCleanup(EventsOn('logupdate', (data: unknown) => {
    text.set(lines(data).join('\n'));
    toEnd();
  }));
  LoadLog().then((l) => {
    text.set(lines(l).join('\n'));
    toEnd();
  }, () => {});

  const levelWrap = h('div', { class: 'dropdown' });
  const outside = (e: MouseEvent) => {
    if (!levelWrap.contains(e.target as Node)) levelOpen.set(false);
  };
  document.addEventListener('click', outside, true);
  onCleanup(() => document.removeEventListener('click', outside, true));
  levelWrap.append(
    h('button', { class: 'btn', 'aria-haspopup': 'listbox', onclick: () => levelOpen.update((v) => !v) }, () => 'Log level: ' + level()),
    h('div', null, () =>
      levelOpen()
        ? h('ul', { class: 'select-list', role: 'listbox' },
            levels.map((l) =>
              h('li', {
                role: 'option',
                'aria-selected': String(l === level()),
                class: l === level() ? 'selected' : '',
                onclick: async () => {
                  levelOpen.set(false);
                  try {
                    const got = await SetLogLevel(l);
                    if (got) level.set(got);
                  } catch {
                    /* the level stays as the agent last said */
                  }
                },
              }, l === level() ? [icon('check'), ' ', l] : l)))
        : null));

  const runDoctor = async () => {
    running.set(true);
    report.set('Running the doctor...');
    try {
      report.set(String((await RunDoctor()) ?? ''));
      ranAt.set(new Date(clock().now()).toLocaleTimeString());
    } catch (e) {
      report.set('The doctor could not run: ' + errorText(e));
    } finally {
      running.set(false);
    }
  };

  return h('div', { class: 'page logs' },
    h('div', { class: 'toolbar' },
      h('div', { class: 'muted source' }, 'Watching ', h('code', null, source)),
      h('div', { class: 'toolbar-actions' },
        levelWrap,
        h('button', { class: 'btn', title: 'Clear log view (file kept)', onclick: () => { void ClearLogBuffer(); text.set(''); } }, 'Clear log view'),
        h('button', {
          class: 'btn',
          onclick: () => {
            const open = !doctorOpen.peek();
            doctorOpen.set(open);
            if (open) void runDoctor();
          },
        }, () => (doctorOpen() ? 'Log' : 'Doctor')))),
    () =>
      doctorOpen()
        ? h('div', { class: 'card doctor' },
            h('div', { class: 'doctor-head' },
              h('span', { class: 'muted', 'data-testid': 'doctor-status' }, () => (running() ? 'running' : ranAt() ? 'run at ' + ranAt() : '')),
              h('button', { class: 'btn', disabled: running, onclick: () => void runDoctor() }, 'Run the doctor again'),
              h('button', { class: 'btn', disabled: running, onclick: () => void ClipboardSetText(report.peek()) }, icon('clipboard'), ' Copy')),
            h('pre', { class: 'report' }, () =>
              report().split('\n').map((l) => h('div', { class: isProblemLine(l) ? 'line problem' : 'line' }, l || ' '))))
        : h('pre', { class: 'log', 'data-testid': 'log-view', ref: (el: HTMLElement) => (view = el) }, text));
}
