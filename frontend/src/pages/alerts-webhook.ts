import { h } from '../lib/dom';
import { icon } from '../lib/icons';
import { onCleanup, signal } from '../lib/signal';
import { agentRunning, agentState, title } from '../lib/store';
import { clock } from '../lib/clock';
import { UpdateAlerts } from '../lib/App';
import { errorText } from '../lib/bridge';
import { errorBanner, loadingPlaceholder, serviceOfflineBanner, toggle } from '../components/banners';
import { confirmModal } from '../components/confirm-modal';
import { settingsFrom, webhookError, withWebhook } from '../logic/alerts';
import type { AlertSettings, Webhook } from '../lib/types';

export default function alertsWebhookPage(): Node {
  title.set('Lumarest Alerts Config');
  const settings = signal<AlertSettings | null>(null);
  const loaded = signal(false);
  const url = signal('');
  const types = signal('');
  const key = signal('');
  const editing = signal<number | null>(null);
  const error = signal('');
  const saving = signal(false);
  const deleting = signal<number | null>(null);
  const down = () => !agentRunning();

  // The store fills after the layout's first state load.
  const take = () => {
    const c = agentState.peek().Config;
    if (c && Object.keys(c).length > 0) {
      settings.set(settingsFrom(c));
      loaded.set(true);
      return true;
    }
    return false;
  };
  if (!take()) {
    const t = clock().setInterval(() => {
      if (take()) clock().clearInterval(t);
    }, 100);
    onCleanup(() => clock().clearInterval(t));
  }

  // Sends the whole record; a refused save puts the previous one back.
  const save = async (next: AlertSettings, prev: AlertSettings): Promise<boolean> => {
    settings.set(next);
    saving.set(true);
    try {
      await UpdateAlerts({ Enabled: next.Enabled, Webhooks: next.Webhooks });
      return true;
    } catch (e) {
      settings.set(prev);
      error.set(errorText(e) || 'Failed to update alerts configuration.');
      return false;
    } finally {
      saving.set(false);
    }
  };

  const clearForm = () => {
    url.set('');
    types.set('');
    key.set('');
    editing.set(null);
    error.set('');
  };

  const submit = async () => {
    const cur = settings.peek();
    if (!cur || down() || saving.peek()) return;
    const msg = webhookError(url.peek(), types.peek());
    error.set(msg);
    if (msg) return;
    const entry: Webhook = { URL: url.peek(), Types: types.peek(), APIKey: key.peek() };
    const next = { ...cur, Webhooks: withWebhook(cur.Webhooks, editing.peek(), entry) };
    if (await save(next, cur)) clearForm();
  };

  const edit = (i: number) => {
    const w = settings.peek()?.Webhooks[i];
    if (!w || down()) return;
    url.set(w.URL);
    types.set(w.Types);
    key.set(w.APIKey);
    editing.set(i);
    error.set('');
  };

  const remove = async () => {
    const i = deleting.peek();
    deleting.set(null);
    const cur = settings.peek();
    if (i === null || !cur) return;
    if (editing.peek() === i) clearForm();
    await save({ ...cur, Webhooks: cur.Webhooks.filter((_, j) => j !== i) }, cur);
  };

  const field = (label: string, placeholder: string, s: typeof url, type = 'text') =>
    h('input', {
      type,
      'aria-label': label,
      placeholder,
      autocomplete: type === 'password' ? 'off' : false,
      value: s,
      disabled: down,
      oninput: (e: Event) => s.set((e.target as HTMLInputElement).value),
      onkeydown: (e: KeyboardEvent) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          void submit();
        }
      },
    });
  const canSubmit = () => !down() && !saving() && !webhookError(url(), types());
  const target = () => {
    const i = deleting();
    return i === null ? null : settings()?.Webhooks[i] ?? null;
  };

  return h('div', { class: 'page alerts-webhook' },
    serviceOfflineBanner(),
    errorBanner(error),
    () => {
      if (!loaded()) return loadingPlaceholder();
      return [
        h('div', { class: 'card setting' },
          h('div', { class: 'setting-name' }, 'Webhook Alerts'),
          toggle({
            label: 'Webhook Alerts',
            checked: () => !!settings()?.Enabled,
            disabled: () => down() || saving(),
            onChange: (on) => {
              const cur = settings.peek();
              if (cur) void save({ ...cur, Enabled: on }, cur);
            },
          })),
        h('table', { class: 'card list webhooks' },
          h('thead', null, h('tr', null, h('th', null, 'Webhook URL'), h('th', null, 'Device Type(s)'), h('th', null, 'API Key'), h('th', null, ''))),
          h('tbody', null, () =>
            (settings()?.Webhooks ?? []).map((w, i) =>
              h('tr', { class: editing() === i ? 'editing webhook' : 'webhook' },
                h('td', null, h('button', { class: 'link url', disabled: down, onclick: () => edit(i) }, w.URL)),
                h('td', null, w.Types),
                h('td', null, w.APIKey ? 'set' : '-'),
                h('td', { class: 'actions' },
                  h('button', { class: 'icon-btn', 'aria-label': 'Delete ' + w.URL, disabled: down, onclick: () => deleting.set(i) }, icon('trash'))))))),
        h('div', { class: 'card webhook-form' },
          h('label', { class: 'field' }, h('span', null, 'Webhook URL'), field('Webhook URL', 'https://hooks.example.com/lumarest', url)),
          h('label', { class: 'field' }, h('span', null, 'Device Type(s)'), field('Device Type(s)', 'Client, Edge', types)),
          h('label', { class: 'field' }, h('span', null, 'API Key'), field('API Key', 'Optional', key, 'password')),
          h('div', { class: 'footer-actions' },
            h('button', { class: 'btn', disabled: down, onclick: clearForm }, 'Cancel'),
            h('button', { class: 'btn primary', disabled: () => !canSubmit(), onclick: () => void submit() },
              () => (editing() !== null ? 'Save' : 'Add')))),
      ];
    },
    confirmModal({
      show: () => target() !== null,
      title: 'Delete Webhook',
      message: () => "Are you sure you want to remove '" + (target()?.URL ?? '') + "' for " + (target()?.Types ?? '') +
        '? Those alerts will no longer be sent there.',
      confirmText: 'Delete',
      dangerous: true,
      onConfirm: () => void remove(),
      onCancel: () => deleting.set(null),
    }));
}
