// Banners that several pages share, and the selection list.
import { h, type Child } from '../lib/dom';
import { icon } from '../lib/icons';
import { signal, effect, onCleanup } from '../lib/signal';
import { agentRunning, agentState } from '../lib/store';
import { PauseAllTraffic } from '../lib/App';
import { errorText } from '../lib/bridge';

export const agentDownText = 'The Lumarest agent is not running. Start the agent to make changes.';

export function serviceOfflineBanner(): Child {
  return () =>
    agentRunning()
      ? null
      : h('div', { class: 'banner warning', role: 'alert' }, icon('exclamation-triangle-fill'), h('span', null, agentDownText));
}

export function loadingPlaceholder(): HTMLElement {
  return h('div', { class: 'placeholder' }, 'Loading...');
}

export function loadingBanner(message: string | (() => string) = 'Loading...'): HTMLElement {
  return h('div', { class: 'banner loading', role: 'status' }, icon('arrow-repeat', 'spin'), h('span', null, message));
}

export function errorBanner(text: () => string): Child {
  return () => (text() ? h('div', { class: 'banner error', role: 'alert' }, icon('x-circle-fill'), h('span', null, text())) : null);
}

export function warningBanner(text: () => string): Child {
  return () =>
    text() ? h('div', { class: 'banner warning', role: 'alert' }, icon('exclamation-triangle-fill'), h('span', null, text())) : null;
}

export function allTrafficBanner(): Child {
  const busy = signal(false);
  const err = signal('');
  return () => {
    const s = agentState();
    if (s.AllTraffic === 'unreachable') {
      return h('div', { class: 'banner warning', role: 'alert' }, icon('pause-fill'),
        h('span', null, 'Internet paused. Your traffic goes through ' + (s.AllTrafficGateway ?? '') + ", which can't be reached directly."));
    }
    if (s.AllTraffic === 'portal') {
      return h('div', { class: 'banner warning', role: 'alert' },
        h('div', null,
          h('span', null, 'This network needs a sign-in.'), ' ',
          h('button', {
            class: 'btn small',
            disabled: busy,
            onclick: async () => {
              busy.set(true);
              err.set('');
              try {
                await PauseAllTraffic();
              } catch (e) {
                err.set(errorText(e));
              } finally {
                busy.set(false);
              }
            },
          }, 'Open sign-in page'),
          () => (err() ? h('div', { class: 'error-line' }, err()) : null)));
    }
    return null;
  };
}

export interface Option {
  value: string;
  label: string;
  disabled?: boolean;
}

// A drop-down list; reports the chosen value.
export function selectList(p: {
  value: () => string;
  options: () => Option[];
  placeholder?: string;
  disabled?: () => boolean;
  required?: boolean;
  label?: string;
  onChange: (v: string) => void;
}): HTMLElement {
  const open = signal(false);
  const wrap = h('div', { class: () => 'select' + (open() ? ' open' : '') });
  const close = (e: MouseEvent) => {
    if (!wrap.contains(e.target as Node)) open.set(false);
  };
  const key = (e: KeyboardEvent) => {
    if (e.key === 'Escape') open.set(false);
  };
  document.addEventListener('click', close, true);
  document.addEventListener('keydown', key);
  onCleanup(() => {
    document.removeEventListener('click', close, true);
    document.removeEventListener('keydown', key);
  });
  const shown = () => p.options().find((o) => o.value === p.value())?.label ?? '';
  wrap.append(
    h('button', {
      type: 'button',
      class: 'select-button',
      'aria-haspopup': 'listbox',
      'aria-expanded': () => String(open()),
      'aria-label': p.label ?? false,
      'aria-required': p.required ? 'true' : false,
      disabled: () => !!p.disabled?.(),
      onclick: () => open.update((v) => !v),
    },
    h('span', { class: () => (shown() ? '' : 'muted') }, () => shown() || (p.placeholder ?? 'Select...')),
    icon('chevron-down')),
    h('div', null, () =>
      open()
        ? h('ul', { class: 'select-list', role: 'listbox' },
            p.options().map((o) =>
              h('li', {
                role: 'option',
                'aria-selected': String(o.value === p.value()),
                'aria-disabled': o.disabled ? 'true' : false,
                class: o.disabled ? 'disabled' : o.value === p.value() ? 'selected' : '',
                onclick: () => {
                  if (o.disabled) return;
                  open.set(false);
                  p.onChange(o.value);
                },
              }, o.label)))
        : null),
  );
  return wrap;
}

export function toggle(p: { checked: () => boolean; disabled?: () => boolean; label: string; onChange: (v: boolean) => void; small?: boolean }): HTMLElement {
  const input = h('input', {
    type: 'checkbox',
    role: 'switch',
    'aria-label': p.label,
    checked: p.checked,
    disabled: () => !!p.disabled?.(),
    onchange: (e: Event) => {
      const el = e.target as HTMLInputElement;
      const want = el.checked;
      el.checked = p.checked();
      p.onChange(want);
    },
  });
  // A change the owner refuses leaves the switch where the state says.
  effect(() => {
    (input as HTMLInputElement).checked = p.checked();
  });
  return h('label', { class: 'switch' + (p.small ? ' small' : '') }, input, h('span', { class: 'slider' }));
}
