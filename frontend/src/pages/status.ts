import { h, type Child } from '../lib/dom';
import { icon } from '../lib/icons';
import { onCleanup, signal } from '../lib/signal';
import { agentState, config, loginNote, patchAgentState, refreshInterval, self, title } from '../lib/store';
import { clock } from '../lib/clock';
import { goto } from '../lib/router';
import {
  GetAlerts, GetLocalVDevs, GetPeersStateMap, GetServicePorts, RDPAvailable, VDevPublishHoldMs, VNCAvailable,
} from '../lib/App';
import { createManagedInterval, onDaemonEvent } from '../lib/visibility-manager';
import { allTrafficBanner, loadingBanner } from '../components/banners';
import { deviceDialog } from '../components/device-dialog';
import {
  accountSuffix, alertBadge, filterPeers, localVDevView, M, overallState, peerVDevView, peerView, provisioning, reachMark,
  selfView, shownMethod, withoutSuffix, type Availability, type DeviceView, type StatusFilter, type TypeFilter,
  type ViewContext,
} from '../logic/status';
import type { Def, LocalVDev } from '../lib/types';

const statusOptions: [StatusFilter, string][] = [
  ['all', 'All'], ['ok', 'OK'], ['local', 'Local'], ['direct', 'Direct'], ['relayed', 'Relayed'], ['relay', 'Relay Host'], ['offline', 'Offline'],
];
const typeOptions: [TypeFilter, string][] = [['all', 'All'], ['EdgeNode', 'EdgeNode'], ['Client', 'Client']];

export default function statusPage(): Node {
  title.set('Lumarest Status');
  const search = signal('');
  const typeFilter = signal<TypeFilter>('all');
  const statusFilter = signal<StatusFilter>('all');
  const menu = signal<{ which: 'type' | 'status'; left: number; top: number } | null>(null);
  const expanded = signal<Set<string>>(new Set());
  const localVDevs = signal<LocalVDev[]>([]);
  const defs = new Map<number, Def>();
  const hold = signal(5000);
  const now = signal(clock().now());
  const avail: Availability = { rdp: false, vnc: false };
  const selected = signal<DeviceView | null>(null);
  let alive = true;
  onCleanup(() => {
    alive = false;
  });

  VDevPublishHoldMs().then((n) => typeof n === 'number' && n > 0 && hold.set(n), () => {});
  const availability = Promise.all([
    RDPAvailable().then((v) => v === true, () => false),
    VNCAvailable().then((v) => v === true, () => false),
  ]).then(([rdp, vnc]) => {
    avail.rdp = rdp;
    avail.vnc = avail.vnc || vnc;
  });
  GetServicePorts().then((r) => {
    for (const d of Array.isArray(r?.Defs) ? r.Defs : []) if (d && typeof d.Port === 'number') defs.set(d.Port, d);
  }, () => {});

  let refreshing = false;
  const refreshStates = async () => {
    if (refreshing) return;
    refreshing = true;
    try {
      const m = await GetPeersStateMap();
      if (alive && m && typeof m === 'object') patchAgentState({ PeersStateMap: m });
    } catch (e) {
      console.error('GetPeersStateMap failed:', e);
    } finally {
      refreshing = false;
    }
  };
  const refreshAlerts = () =>
    GetAlerts().then((r) => alive && patchAgentState({ AlertCount: Number(r?.RecentCount) || 0 }), () => {});
  const refreshVDevs = () =>
    GetLocalVDevs().then((l) => alive && localVDevs.set(Array.isArray(l) ? l : []), () => {});
  void refreshStates();
  void refreshAlerts();
  void refreshVDevs();
  onCleanup(createManagedInterval(() => void refreshStates(), refreshInterval.peek()));
  onCleanup(createManagedInterval(() => void refreshAlerts(), 10_000));
  const tick = clock().setInterval(() => now.set(clock().now()), 1000);
  onCleanup(() => clock().clearInterval(tick));
  onCleanup(onDaemonEvent('vdev_changed', () => void refreshVDevs()));
  onCleanup(onDaemonEvent('sync_complete', () => {
    void refreshStates();
    void refreshVDevs();
  }));
  const closeMenus = (e: MouseEvent) => {
    if (!(e.target as Element | null)?.closest?.('.filter-btn')) menu.set(null);
  };
  document.addEventListener('click', closeMenus);
  onCleanup(() => document.removeEventListener('click', closeMenus));

  const states = (): Record<string, any> => agentState().PeersStateMap ?? {};
  const peers = (): Record<string, any>[] => (Array.isArray(agentState().Peers) ? agentState().Peers! : []);
  const ownDNS = () => String(config().Wireguard?.PrivateDNS ?? '');
  const suffix = () => accountSuffix(ownDNS());
  const tunnelUp = () => agentState().AppState?.tunnel === 'Running';
  const ctx = (): ViewContext => ({ defs, avail, ownDNS: ownDNS(), tunnelUp: tunnelUp(), now: clock().now(), holdMs: hold.peek() });
  const open = async (make: () => DeviceView) => {
    await availability;
    if (alive) selected.set(make());
  };
  const toggleExpand = (key: string) => {
    const next = new Set(expanded.peek());
    if (next.has(key)) next.delete(key);
    else next.add(key);
    expanded.set(next);
  };
  const onKey = (f: () => void) => (e: KeyboardEvent) => {
    if (e.key === 'Enter') f();
  };
  const badge = (key: string, count: number, label: string) =>
    h('button', {
      class: 'count-badge',
      'aria-label': label,
      'aria-expanded': () => String(expanded().has(key)),
      onclick: (e: Event) => {
        e.stopPropagation();
        toggleExpand(key);
      },
    }, () => (expanded().has(key) ? '−' : '+' + count));

  // The card for this device.
  const overall = () => overallState(agentState().AppState, !!config().Authenticated, agentState().AllTraffic);
  const card = h('div', { class: 'card self-card' },
    h('button', { class: 'device-icon', 'aria-label': 'This device details', onclick: () => void open(() => selfView(self(), ctx())) },
      () => icon(self().NodeType === 'EdgeNode' ? 'hdd-network' : 'laptop'),
      () => (overall().icon ? h('span', { class: 'state-mark ' + overall().style }, icon(overall().icon)) : null)),
    h('div', { class: 'self-text' },
      h('div', { class: 'self-name' },
        h('button', { class: 'link name', onclick: () => void open(() => selfView(self(), ctx())) }, () => self().Description || 'This Device'),
        () => (localVDevs().length > 0 ? badge('local', localVDevs().length, 'This device\u2019s virtual devices') : null)),
      () => (overall().text === 'Connected'
        ? h('div', { class: 'mono muted dns' }, withoutSuffix(ownDNS(), suffix()))
        : h('div', { class: 'state-text ' + overall().style }, overall().text))),
    h('div', { class: 'self-actions' },
      () => (config().UpgradeAvailable === true
        ? h('button', { class: 'icon-btn', 'aria-label': 'Upgrade available', title: 'Upgrade available', onclick: () => void goto('/about') }, icon('cloud-download'))
        : null),
      h('button', { class: 'icon-btn bell', 'aria-label': 'Alerts', onclick: () => void goto('/alerts') }, icon('bell-fill'),
        () => {
          const b = alertBadge(Number(agentState().AlertCount) || 0);
          return b ? h('span', { class: 'alert-badge' }, b) : null;
        }),
      h('button', { class: 'btn', onclick: () => void goto('/scan') }, 'Virtual Devices')));

  const openMenu = (which: 'type' | 'status', e: MouseEvent) => {
    if (menu.peek()?.which === which) {
      menu.set(null);
      return;
    }
    const cell = (e.currentTarget as HTMLElement).closest('th')!.getBoundingClientRect();
    menu.set({ which, left: which === 'status' ? cell.right - 100 : cell.left, top: cell.bottom });
  };
  const mixedTypes = () => new Set([...peers().map((p) => p.NodeType ?? ''), self().NodeType ?? '']).size > 1;
  const filterButton = (which: 'type' | 'status', label: string, active: () => boolean, ic: string) =>
    h('button', { class: () => 'icon-btn filter-btn' + (active() ? ' active' : ''), 'aria-label': label, onclick: (e: MouseEvent) => openMenu(which, e) }, icon(ic));
  const menuView = () => {
    const m = menu();
    if (!m) return null;
    const opts: [string, string][] = m.which === 'status' ? statusOptions : typeOptions;
    const cur = m.which === 'status' ? statusFilter() : typeFilter();
    return h('div', { class: 'menu filter-menu', role: 'menu', style: { position: 'fixed', left: m.left + 'px', top: m.top + 'px', right: 'auto' } },
      opts.map(([v, label]) =>
        h('button', {
          role: 'menuitemradio',
          'aria-checked': String(v === cur),
          class: 'menu-item' + (v === cur ? ' selected' : ''),
          onclick: () => {
            if (m.which === 'status') statusFilter.set(v as StatusFilter);
            else typeFilter.set(v as TypeFilter);
            menu.set(null);
          },
        }, label)));
  };

  const peerRow = (p: Record<string, any>): Child[] => {
    const st = states()[p.NodeID];
    const method = shownMethod(st);
    const alive = !!st?.IsAlive;
    const mark = reachMark(method, !!p.NetworkGateway);
    const iconStyle = p.NetworkGateway && alive ? 'gateway' : mark.style === 'off' ? 'offline' : mark.style;
    const vdevs: Record<string, any>[] = Array.isArray(p.VirtualDevices) ? p.VirtualDevices : [];
    const view = () => void open(() => peerView(p, st, ctx()));
    const name = p.Description || p.Name || '';
    const rows: Child[] = [
      h('tr', { class: 'peer-row' },
        h('td', { class: 'type-cell' }, h('span', { class: 'device-icon small ' + iconStyle, role: 'button', tabindex: '0', 'aria-label': name + ' details', onclick: view, onkeydown: onKey(view) },
          icon(p.NodeType === 'EdgeNode' ? 'hdd-network' : 'laptop'))),
        h('td', { class: 'name-cell' },
          h('div', { class: 'peer-name' },
            h('span', { class: 'link', role: 'button', tabindex: '0', onclick: view, onkeydown: onKey(view) }, name),
            vdevs.length > 0 ? badge(p.NodeID, vdevs.length, name + ' virtual devices') : null),
          h('div', { class: 'mono muted dns', role: 'button', tabindex: '0', onclick: view, onkeydown: onKey(view) }, withoutSuffix(p.PrivateDNS, suffix()))),
        h('td', { class: 'reach-cell ' + mark.style, title: mark.tooltip }, icon(mark.icon))),
    ];
    if (expanded().has(p.NodeID)) {
      const on = method > M.unknown && method < M.offline;
      for (const v of vdevs) {
        const dns = (v.Name ?? '') + '.' + (p.PrivateDNS ?? '');
        const openV = () => void open(() => peerVDevView(v, p, st, ctx()));
        rows.push(h('tr', { class: 'vdev-row' },
          h('td', { class: 'type-cell' }, h('span', { class: 'device-icon small ' + (on ? 'ok' : 'offline') }, icon('hdd'))),
          h('td', { class: 'name-cell' },
            h('span', { class: 'link', role: 'button', tabindex: '0', title: 'View details', onclick: openV, onkeydown: onKey(openV) }, v.Description || v.Name || ''),
            h('div', { class: 'mono muted dns' }, withoutSuffix(dns, suffix()))),
          h('td', { class: 'reach-cell ' + mark.style, title: 'via parent' }, icon(mark.icon))));
      }
    }
    return rows;
  };

  const localRows = (): Child[] => {
    const list = localVDevs();
    if (!expanded().has('local') || list.length === 0) return [];
    const up = tunnelUp();
    const cloud = up ? 'cloud-fill' : 'cloud-slash';
    const rows: Child[] = [
      h('tr', { class: 'self-row' },
        h('td', { class: 'type-cell' }, h('span', { class: 'device-icon small' }, icon(self().NodeType === 'EdgeNode' ? 'hdd-network' : 'laptop'))),
        h('td', { class: 'name-cell' }, h('span', null, self().Description ? self().Description + ' (this device)' : 'This Device'),
          h('div', { class: 'mono muted dns' }, withoutSuffix(ownDNS(), suffix()))),
        h('td', { class: 'reach-cell ' + (up ? 'direct' : 'off') }, icon(cloud))),
    ];
    list.forEach((v, i) => {
      const prov = provisioning(v.CreatedAt, now(), hold());
      const openV = () => void open(() => localVDevView(v, ctx()));
      rows.push(h('tr', { class: 'vdev-row' + (i === list.length - 1 ? ' group-end' : '') },
        h('td', { class: 'type-cell' }, h('span', { class: 'device-icon small ' + (up && !prov ? 'ok' : 'offline') }, icon('hdd'))),
        h('td', { class: 'name-cell' },
          h('span', { class: 'link', role: 'button', tabindex: '0', onclick: openV, onkeydown: onKey(openV) }, v.Description || v.Name || ''),
          h('div', { class: 'mono muted dns' }, withoutSuffix((v.Name ?? '') + '.' + ownDNS(), suffix()))),
        h('td', { class: 'reach-cell ' + (up ? 'direct' : 'off'), title: 'via parent' }, icon(cloud))));
    });
    return rows;
  };

  const body = () => {
    if (agentState().AppState?.tunnel !== 'Running') {
      return h('tr', null, h('td', { colspan: '3', class: 'empty' }, 'Tunnels are currently inactive.'));
    }
    const rows = filterPeers(peers(), states(), search(), typeFilter(), statusFilter());
    const out: Child[] = [...localRows()];
    if (rows.length === 0) {
      out.push(h('tr', null, h('td', { colspan: '3', class: 'empty' },
        search()
          ? [h('h3', null, 'No devices found matching "' + search() + '".'), h('p', null, 'Try a different search term.')]
          : [h('h3', null, 'Not enough devices available.'), h('p', null, 'Install on at least one other device to establish your private network.')])));
    }
    for (const p of rows) out.push(...peerRow(p));
    return out;
  };

  const emptyConfig = () => Object.keys(config()).length === 0;
  return h('div', { class: 'page status' },
    card,
    () => (emptyConfig() ? loadingBanner('Connecting to agent...') : null),
    allTrafficBanner(),
    () => (loginNote()
      ? h('div', { class: 'banner info', role: 'status' }, icon('info-circle'), h('span', null, loginNote()),
          h('button', { class: 'icon-btn small', 'aria-label': 'Dismiss', onclick: () => loginNote.set('') }, icon('x')))
      : null),
    h('table', { class: 'card list peers' },
      h('thead', null, h('tr', null,
        h('th', { class: 'type-cell' }, () => (mixedTypes()
          ? filterButton('type', 'Filter by device type', () => typeFilter() !== 'all', 'laptop')
          : icon('laptop'))),
        h('th', null, h('input', {
          type: 'text', class: 'search', placeholder: 'Search', 'aria-label': 'Search', value: search,
          oninput: (e: Event) => search.set((e.target as HTMLInputElement).value),
        })),
        h('th', { class: 'reach-cell' }, filterButton('status', 'Filter by status', () => statusFilter() !== 'all', 'cloud-fill')))),
      h('tbody', null, body)),
    menuView,
    () => {
      const v = selected();
      return v ? deviceDialog(v, { close: () => selected.set(null), appChosen: (s) => { if (s === 'vnc') avail.vnc = true; } }) : null;
    });
}
