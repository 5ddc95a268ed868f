import { h } from '../lib/dom';
import { icon } from '../lib/icons';
import { onCleanup, signal } from '../lib/signal';
import { agentRunning, agentState, config, patchAgentState, self, title } from '../lib/store';
import { AddRoute, GetPeersStateMap, GetRoutes, RemoveRoute, SetGateway, UpdateRoutes } from '../lib/App';
import { errorText } from '../lib/bridge';
import { clock } from '../lib/clock';
import { allTrafficBanner, selectList, serviceOfflineBanner, toggle } from '../components/banners';
import { confirmModal } from '../components/confirm-modal';
import { normalizeMessage } from '../logic/message';
import { gatewayChoices, parseRoutes, shownDest, splitDestinations, type RouteRow } from '../logic/routes';

export default function gatewaysPage(): Node {
  title.set('Network Gateways');
  const peerStates = signal<Record<string, any>>({});
  const routes = signal<RouteRow[]>([]);
  const routing = signal(false);
  const error = signal('');
  const dest = signal('');
  const gateway = signal('');
  const deleting = signal<RouteRow | null>(null);
  const gatewayBusy = signal(false);
  const down = () => !agentRunning();

  const readStates = async () => {
    try {
      const m = await GetPeersStateMap();
      peerStates.set(m && typeof m === 'object' ? m : {});
    } catch (e) {
      console.error('Failed to read peer states:', e);
      peerStates.set({});
    }
  };
  const loadRoutes = async () => {
    try {
      const l = parseRoutes(await GetRoutes());
      routes.set(l.routes);
      routing.set(l.enabled);
    } catch (e) {
      console.error('Failed to load routes:', e);
    }
  };
  void readStates().then(loadRoutes);
  const timer = clock().setInterval(() => void readStates(), 10_000);
  onCleanup(() => clock().clearInterval(timer));

  const choices = () => gatewayChoices(config(), peerStates());
  const wire = (list: RouteRow[]) => list.map((r) => ({ dest: r.dest, gateway: r.gateway, enabled: r.enabled }));

  const switchGateway = async (on: boolean) => {
    gatewayBusy.set(true);
    try {
      const r = await SetGateway(on);
      if (!r?.Success) {
        error.set(normalizeMessage(r?.Error));
        return;
      }
      error.set('');
      const c = config();
      const wg = c.Wireguard ?? {};
      patchAgentState({ Config: { ...c, Wireguard: { ...wg, Self: { ...(wg.Self ?? {}), NetworkGateway: on } } } });
    } catch (e) {
      error.set(normalizeMessage(errorText(e)));
    } finally {
      gatewayBusy.set(false);
    }
  };

  const switchRouting = async (on: boolean) => {
    try {
      await UpdateRoutes({ enabled: on, routes: wire(routes.peek()) });
      routing.set(on);
      error.set('');
    } catch (e) {
      error.set(normalizeMessage(errorText(e)));
    }
  };

  const add = async () => {
    if (down() || !dest.peek().trim() || !gateway.peek()) return;
    error.set('');
    const parts = splitDestinations(dest.peek());
    const gw = gateway.peek();
    const failed: string[] = [];
    const messages: string[] = [];
    for (const p of parts) {
      let err = '';
      try {
        const r = await AddRoute(p, gw);
        if (!r?.Success) err = r?.Error || 'unknown error';
      } catch (e) {
        err = errorText(e) || 'unknown error';
      }
      if (err) {
        console.error('Could not add route', p, err);
        failed.push(p);
        messages.push(normalizeMessage(parts.length > 1 ? `Could not add ${p}: ${err}` : err));
      }
    }
    await loadRoutes();
    if (failed.length) {
      error.set(messages.join(' '));
      dest.set(failed.join(', '));
    } else {
      dest.set('');
      gateway.set('');
    }
  };

  const changeGateway = async (r: RouteRow, gw: string) => {
    if (!routes.peek().some((x) => x.dest === r.dest)) return;
    try {
      const removed = await RemoveRoute(r.dest);
      if (!removed?.Success) {
        console.error('RemoveRoute failed:', removed?.Error);
      } else {
        const added = await AddRoute(r.dest, gw);
        if (!added?.Success) {
          // The old route was already gone: put it back and say why the change failed.
          console.error('AddRoute failed:', added?.Error);
          await AddRoute(r.dest, r.gateway).catch(() => undefined);
          error.set(normalizeMessage(added?.Error));
        }
      }
    } catch (e) {
      console.error('Gateway change failed:', e);
    }
    await loadRoutes();
  };

  const switchRoute = async (r: RouteRow, on: boolean) => {
    const next = routes.peek().map((x) => (x.dest === r.dest ? { ...x, enabled: on } : x));
    try {
      await UpdateRoutes({ enabled: routing.peek(), routes: wire(next) });
      routes.set(next);
      error.set('');
    } catch (e) {
      error.set(normalizeMessage(errorText(e)));
      routes.set([...routes.peek()]);
    }
  };

  const remove = async () => {
    const r = deleting.peek();
    deleting.set(null);
    if (!r) return;
    try {
      const res = await RemoveRoute(r.dest);
      if (!res?.Success) {
        error.set(res?.Error ?? '');
        return;
      }
    } catch (e) {
      error.set(errorText(e));
      return;
    }
    await loadRoutes();
  };

  const supported = () => !!agentState().AllTrafficSupported;

  return h('div', { class: 'page gateways' },
    () => (down() ? serviceOfflineBanner() : error() ? h('div', { class: 'banner error', role: 'alert' }, icon('x-circle-fill'), h('span', null, error())) : agentState().AllTraffic === 'unreachable' ? allTrafficBanner() : null),
    h('h2', null, 'Gateways and Routing'),
    h('p', { class: 'muted' }, 'Gateway mode lets peers route traffic through each other. Share your connection with others, or use theirs to access remote LANs or Internet connections.'),
    h('div', { class: 'card setting' },
      h('div', { class: 'setting-text' },
        h('div', { class: 'setting-name' }, 'Act as a Gateway'),
        h('div', { class: 'muted' }, 'Share your connection so other peers on your private network can route traffic through this device.')),
      toggle({ label: 'Act as a Gateway', checked: () => !!self().NetworkGateway, disabled: () => down() || gatewayBusy(), onChange: (on) => void switchGateway(on) })),
    h('div', { class: 'card' },
      h('div', { class: 'setting' },
        h('div', { class: 'setting-text' },
          h('div', { class: 'setting-name' }, 'Route via Gateways'),
          h('div', { class: 'muted' }, 'Route your traffic through other gateways on your private network.',
            () => (supported() ? h('div', { class: 'hint' }, 'Enter ', '"all"', ' (or ', '"0.0.0.0/0"', ') as the destination to send all Internet traffic through a gateway.') : null))),
        toggle({ label: 'Route via Gateways', checked: routing, disabled: down, onChange: (on) => void switchRouting(on) })),
      () =>
        routing()
          ? [
              h('div', { class: 'add-form' },
                h('input', {
                  type: 'text',
                  'aria-label': 'Destination',
                  placeholder: (supported() ? 'all, ' : '') + 'example.com, 192.168.1.0/24, etc.',
                  value: dest,
                  disabled: down,
                  oninput: (e: Event) => dest.set((e.target as HTMLInputElement).value),
                  onkeydown: (e: KeyboardEvent) => {
                    if (e.key === 'Enter') {
                      e.preventDefault();
                      void add();
                    }
                  },
                }),
                selectList({ label: 'Gateway', value: gateway, options: choices, placeholder: 'None', required: true, disabled: down, onChange: (v) => gateway.set(v) }),
                h('button', { class: 'btn primary', disabled: () => down() || !dest().trim() || !gateway(), onclick: () => void add() }, icon('plus'), ' Add')),
              h('table', { class: 'list' },
                h('thead', null, h('tr', null, h('th', null, 'Destination'), h('th', null, 'Gateway'), h('th', null, ''))),
                h('tbody', null, () =>
                  routes().length === 0
                    ? h('tr', null, h('td', { colspan: '3', class: 'empty' }, 'No routes configured. Add one above to get started.'))
                    : routes().map((r) =>
                        h('tr', null,
                          h('td', null, shownDest(r.dest), ' ',
                            h('button', { class: 'icon-btn small', 'aria-label': 'Delete route ' + r.dest, disabled: down, onclick: () => deleting.set(r) }, icon('x'))),
                          h('td', null, selectList({ label: 'Gateway for ' + r.dest, value: () => r.gateway, options: choices, placeholder: 'None', disabled: down, onChange: (v) => void changeGateway(r, v) })),
                          h('td', null, toggle({ label: 'Route ' + r.dest + ' enabled', small: true, checked: () => r.enabled, disabled: down, onChange: (on) => void switchRoute(r, on) }))))))
            ]
          : null),
    confirmModal({
      show: () => deleting() !== null,
      title: 'Delete Route',
      message: () => "Are you sure you want to remove the route for '" + shownDest(deleting()?.dest ?? '') + "'? This action cannot be undone.",
      confirmText: 'Delete',
      cancelText: 'Cancel',
      dangerous: true,
      onConfirm: () => void remove(),
      onCancel: () => deleting.set(null),
    }));
}
