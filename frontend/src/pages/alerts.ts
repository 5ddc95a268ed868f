import { h } from '../lib/dom';
import { icon } from '../lib/icons';
import { onCleanup, signal } from '../lib/signal';
import { patchAgentState, title } from '../lib/store';
import { clock } from '../lib/clock';
import { ClearAlerts, GetAlerts } from '../lib/App';
import { createdTitle, eventText } from '../logic/alerts';
import type { Alert } from '../lib/types';

export default function alertsPage(): Node {
  title.set('Lumarest Alerts');
  const list = signal<Alert[]>([]);
  let running = false;

  const load = async () => {
    if (running) return;
    running = true;
    try {
      const r = await GetAlerts();
      list.set(Array.isArray(r?.Alerts) ? r.Alerts : []);
      patchAgentState({ AlertCount: Number(r?.RecentCount) || 0 });
    } catch (e) {
      console.error('GetAlerts failed:', e);
    } finally {
      running = false;
    }
  };
  void load();
  const timer = clock().setInterval(() => void load(), 5000);
  onCleanup(() => clock().clearInterval(timer));

  const clear = async () => {
    try {
      if (await ClearAlerts()) {
        list.set([]);
        patchAgentState({ AlertCount: 0 });
      }
    } catch (e) {
      console.error('ClearAlerts failed:', e);
    }
  };

  return h('div', { class: 'page alerts' },
    h('div', { class: 'footer-actions' },
      h('button', { class: 'btn', onclick: () => void clear() }, icon('trash'), ' Clear alerts')),
    h('table', { class: 'card list' },
      h('thead', null, h('tr', null, h('th', null, 'Device'), h('th', null, 'Event'), h('th', null, 'Age'))),
      h('tbody', null, () => {
        const l = list();
        if (l.length === 0) return h('tr', null, h('td', { colspan: '3', class: 'empty' }, 'No alerts.'));
        return l.map((a) =>
          h('tr', { class: 'alert-row' },
            h('td', null, h('span', { class: 'laptop-mark ' + (a.Event === 1 ? 'ok' : 'off') },
              icon('laptop'), icon(a.Event === 1 ? 'check' : 'x', 'mark')), ' ', a.RemoteName ?? ''),
            h('td', null, eventText(a.Event)),
            h('td', { title: createdTitle(a.Created) || false }, a.CreatedAgo || '-')));
      })));
}
