import { h } from '../lib/dom';
import { icon } from '../lib/icons';
import { signal } from '../lib/signal';
import { agentRunning, title } from '../lib/store';
import { goto } from '../lib/router';
import { AddVDev, ScanNetwork } from '../lib/App';
import { errorText } from '../lib/bridge';
import { errorBanner, loadingBanner, serviceOfflineBanner } from '../components/banners';
import { proposedName } from '../logic/vdev';
import type { DiscoveredDevice } from '../lib/types';

export default function scanPage(): Node {
  title.set('Network Scan');
  const scanning = signal(false);
  const devices = signal<DiscoveredDevice[]>([]);
  const selected = signal<string[]>([]);
  const error = signal('');
  const adding = signal(false);
  const subnet = signal('');
  const down = () => !agentRunning();

  const scan = async () => {
    error.set('');
    selected.set([]);
    scanning.set(true);
    try {
      const r = await ScanNetwork('');
      if (r?.Success) {
        devices.set(Array.isArray(r.Devices) ? r.Devices : []);
        subnet.set(r.Subnet ?? '');
      } else {
        error.set(r?.Error || 'Scan failed');
        devices.set([]);
      }
    } catch (e) {
      error.set(errorText(e) || 'Scan failed');
      devices.set([]);
    } finally {
      scanning.set(false);
    }
  };
  void scan();

  const toggleOne = (ip: string) =>
    selected.update((s) => (s.includes(ip) ? s.filter((x) => x !== ip) : [...s, ip]));
  const allSelected = () => devices().length > 0 && devices().every((d) => selected().includes(d.IP));
  const someSelected = () => selected().length > 0 && !allSelected();
  const selectAll = () => {
    if (allSelected()) selected.set([]);
    else selected.update((s) => [...s, ...devices().map((d) => d.IP).filter((ip) => !s.includes(ip))]);
  };

  const add = async () => {
    if (down() || adding.peek() || selected.peek().length === 0) return;
    adding.set(true);
    error.set('');
    const failures: string[] = [];
    for (const ip of selected.peek()) {
      const d = devices.peek().find((x) => x.IP === ip);
      if (!d) continue;
      try {
        const r = await AddVDev(d.IP, proposedName(d), d.Vendor ?? '', d.MAC ?? '');
        if (!r?.Success) failures.push(`${ip}: ${r?.Error ?? ''}`);
      } catch (e) {
        failures.push(`${ip}: ${errorText(e)}`);
      }
    }
    adding.set(false);
    if (failures.length) error.set(failures.join('; '));
    else void goto('/devices');
  };

  return h('div', { class: 'page scan' },
    () => (down() ? serviceOfflineBanner() : null),
    errorBanner(error),
    h('div', { class: 'section-head' },
      h('h2', null, 'Network Scan'),
      h('div', { class: 'row-actions' },
        h('button', { class: 'btn', disabled: scanning, onclick: () => void scan() }, icon('arrow-repeat'), () => (scanning() ? ' Scanning...' : ' Rescan')))),
    () =>
      scanning()
        ? loadingBanner('Scanning ' + (subnet.peek() || 'network') + '...')
        : h('table', { class: 'card list' },
            h('thead', null, h('tr', null,
              h('th', { class: 'check' }, h('input', {
                type: 'checkbox',
                'aria-label': 'Select all devices',
                checked: allSelected,
                indeterminate: someSelected,
                disabled: () => down() || devices().length === 0,
                onchange: selectAll,
              })),
              h('th', null, 'IP Address'), h('th', null, 'Hostname'), h('th', null, 'Vendor'), h('th', null, ''))),
            h('tbody', null, () =>
              devices().length === 0
                ? h('tr', null, h('td', { colspan: '5', class: 'empty' }, 'No devices found on network.'))
                : devices().map((d) =>
                    h('tr', { class: () => (selected().includes(d.IP) ? 'selected' : '') },
                      h('td', { class: 'check' }, h('input', { type: 'checkbox', 'aria-label': 'Select ' + d.IP, checked: () => selected().includes(d.IP), disabled: down, onchange: () => toggleOne(d.IP) })),
                      h('td', null, d.IP),
                      h('td', { class: d.Hostname ? 'resolved' : '' }, proposedName(d)),
                      h('td', null, d.Vendor ?? ''),
                      h('td', null, d.IsOnvif ? h('span', { title: 'ONVIF Camera' }, icon('camera-video')) : null))))),
    h('div', { class: 'footer-actions' },
      h('button', { class: 'btn', onclick: () => void goto('/devices') }, 'Cancel'),
      h('button', { class: 'btn primary', disabled: () => down() || selected().length === 0 || adding(), onclick: () => void add() },
        () => (adding() ? 'Adding...' : 'Add (' + selected().length + ')'))));
}
