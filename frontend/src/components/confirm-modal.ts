import { h, type Child } from '../lib/dom';
import { icon } from '../lib/icons';
import { onCleanup } from '../lib/signal';

export interface ConfirmProps {
  show: () => boolean;
  title?: string | (() => string);
  message?: string | (() => string);
  confirmText?: string;
  cancelText?: string;
  dangerous?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function confirmModal(p: ConfirmProps): Child {
  const key = (e: KeyboardEvent) => {
    if (e.key === 'Escape' && p.show()) p.onCancel();
  };
  document.addEventListener('keydown', key);
  onCleanup(() => document.removeEventListener('keydown', key));
  return () =>
    p.show()
      ? h('div', {
          class: 'modal-backdrop',
          onclick: (e: MouseEvent) => {
            if (e.target === e.currentTarget) p.onCancel();
          },
        },
        h('div', { class: 'modal', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'modal-title' },
          h('div', { class: 'modal-head' },
            p.dangerous ? icon('exclamation-triangle-fill', 'danger') : null,
            h('h2', { id: 'modal-title' }, p.title ?? 'Confirm Action'),
            h('button', { class: 'icon-btn', 'aria-label': 'Close', onclick: () => p.onCancel() }, icon('x-lg'))),
          h('p', null, p.message ?? 'Are you sure you want to proceed?'),
          h('div', { class: 'modal-actions' },
            h('button', { class: 'btn', onclick: () => p.onCancel() }, p.cancelText ?? 'Cancel'),
            h('button', { class: 'btn ' + (p.dangerous ? 'danger' : 'primary'), onclick: () => p.onConfirm() }, p.confirmText ?? 'Confirm'))))
      : null;
}
