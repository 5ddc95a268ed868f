import { h } from '../lib/dom';
import { signal } from '../lib/signal';
import { title } from '../lib/store';
import { ChooseApp, GetServiceApps, ResetChosenApp } from '../lib/App';
import { errorBanner } from '../components/banners';
import { schemeText, serviceLabel, withoutErrorPrefix } from '../logic/alerts';
import type { ServiceApp } from '../lib/types';

export default function appsPage(): Node {
  title.set('Default Apps');
  const rows = signal<ServiceApp[]>([]);
  const error = signal('');

  const load = async () => {
    try {
      const l = await GetServiceApps();
      rows.set(Array.isArray(l) ? l : []);
    } catch {
      rows.set([]);
    }
  };
  void load();

  const choose = async (scheme: string) => {
    error.set('');
    try {
      await ChooseApp(scheme);
    } catch (e) {
      error.set(withoutErrorPrefix(e));
    }
    await load();
  };
  const reset = async (scheme: string) => {
    try {
      await ResetChosenApp(scheme);
    } catch {
      console.error('ResetChosenApp failed');
    }
    await load();
  };

  return h('div', { class: 'page apps' },
    errorBanner(error),
    h('table', { class: 'card list' },
      h('thead', null, h('tr', null, h('th', null, 'Service'), h('th', null, 'Scheme'), h('th', null, 'Opens with'), h('th', null, ''))),
      h('tbody', null, () =>
        rows().map((r) =>
          h('tr', { class: 'app-row' },
            h('td', null, serviceLabel(r.Scheme)),
            h('td', { class: 'mono' }, schemeText(r.Scheme)),
            h('td', null, r.Name ? h('span', { title: r.Path || false }, r.Name) : h('span', { class: 'muted' }, 'no app')),
            h('td', { class: 'actions' },
              h('button', { class: 'btn small', 'aria-label': (r.Name ? 'Change ' : 'Choose ') + r.Scheme, onclick: () => void choose(r.Scheme) }, r.Name ? 'Change' : 'Choose'),
              r.Source === 'chosen'
                ? h('button', { class: 'btn small', 'aria-label': 'Reset ' + r.Scheme, onclick: () => void reset(r.Scheme) }, 'Reset')
                : null))))));
}
