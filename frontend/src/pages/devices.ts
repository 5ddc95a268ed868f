import { h } from '../lib/dom';
import { icon } from '../lib/icons';
import { onCleanup, signal } from '../lib/signal';
import { agentRunning, title } from '../lib/store';
import { goto } from '../lib/router';
import { AddVDev, GetLocalVDevs, RemoveVDev, UpdateVDev } from '../lib/App';
import { errorText } from '../lib/bridge';
import { createManagedInterval, onDaemonEvent } from '../lib/visibility-manager';
import { errorBanner, serviceOfflineBanner, warningBanner } from '../components/banners';
import { confirmModal } from '../components/confirm-modal';
import { canSave, ipFormOk, nameOk, normalizeName } from '../logic/vdev';
import type { LocalVDev } from '../lib/types';

export default function devicesPage(): Node {
  title.set('Virtual Devices');
  const list = signal<LocalVDev[]>([]);
  const loading = signal(true);
  const targetIP = signal('');
  const name = signal('');
  const description = signal('');
  const editing = signal<string | null>(null);
  let editMAC = '';
  const error = signal('');
  const warning = signal('');
  const removing = signal<LocalVDev | null>(null);
  const down = () => !agentRunning();

  const load = async () => {
    try {
      const l = await GetLocalVDevs();
      list.set(Array.isArray(l) ? l : []);
    } catch (e) {
      console.error('Failed to load virtual devices:', e);
    } finally {
      loading.set(false);
    }
  };
  void load();
  onCleanup(createManagedInterval(() => void load(), 30_000));
  onCleanup(onDaemonEvent('vdev_changed', () => void load()));
  onCleanup(onDaemonEvent('sync_complete', () => void load()));

  const clearForm = () => {
    targetIP.set('');
    name.set('');
    description.set('');
    editing.set(null);
    editMAC = '';
  };

  const save = async () => {
    if (down()) return;
    error.set('');
    warning.set('');
    const ip = targetIP.peek().trim();
    const n = name.peek().trim();
    if (!ip || !n) return;
    if (!ipFormOk(ip)) {
      error.set('Invalid IP address format');
      return;
    }
    if (!nameOk(n)) {
      error.set('Name must be lowercase alphanumeric with hyphens (max 63 chars).');
      return;
    }
    const old = editing.peek();
    const desc = description.peek().trim();
    try {
      const r = old !== null
        ? await UpdateVDev(old, ip, normalizeName(n), desc, editMAC)
        : await AddVDev(ip, normalizeName(n), desc, '');
      if (!r?.Success) {
        error.set(r?.Error || (old !== null ? 'Failed to update device' : 'Failed to add device'));
        return;
      }
      clearForm();
      if (r.Warning) warning.set(r.Warning);
      await load();
    } catch (e) {
      error.set(errorText(e) || 'Failed to save device');
    }
  };

  const edit = (d: LocalVDev) => {
    if (down()) return;
    targetIP.set(d.TargetIP ?? '');
    name.set(d.Name ?? '');
    description.set(d.Description ?? '');
    editMAC = d.MAC ?? '';
    editing.set(d.Name ?? '');
    error.set('');
  };

  const remove = async () => {
    const d = removing.peek();
    removing.set(null);
    if (!d) return;
    try {
      await RemoveVDev(d.Name);
      if (editing.peek() === d.Name) clearForm();
      await load();
    } catch (e) {
      console.error('Failed to remove device:', e);
      error.set(errorText(e) || 'Failed to remove device');
    }
  };

  const input = (label: string, placeholder: string, s: typeof name) =>
    h('input', {
      type: 'text',
      'aria-label': label,
      placeholder,
      value: s,
      disabled: down,
      oninput: (e: Event) => s.set((e.target as HTMLInputElement).value),
      onkeydown: (e: KeyboardEvent) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          void save();
        }
      },
    });

  return h('div', { class: 'page devices' },
    () => (down() ? serviceOfflineBanner() : error() ? errorBanner(error) : warning() ? warningBanner(warning) : null),
    h('div', { class: 'section-head' },
      h('h2', null, 'Adding Virtual Devices'),
      h('button', { class: 'btn', onclick: () => void goto('/scan') }, icon('search'), ' Scan')),
    h('p', { class: 'muted' }, 'Add LAN devices to the Lumarest network, like a mini-DMZ for each device. Each gets a dedicated SecureIP accessible from any peer.'),
    h('table', { class: 'card form-table' },
      h('thead', null, h('tr', null, h('th', null, 'Description'), h('th', null, 'Hostname'), h('th', null, 'Target IP'), h('th', null, ''))),
      h('tbody', null, h('tr', null,
        h('td', null, input('Description', 'My Movies', description)),
        h('td', null, input('Hostname', 'nas, cam', name)),
        h('td', null, input('Target IP', '192.168.1.100', targetIP)),
        h('td', { class: 'actions' },
          h('button', { class: 'btn primary', disabled: () => down() || !canSave(targetIP(), name()), onclick: () => void save() }, () => (editing() !== null ? 'Save' : 'Add')),
          () => (editing() !== null ? h('button', { class: 'btn', 'aria-label': 'Cancel edit', onclick: clearForm }, 'Cancel') : null))))),
    h('table', { class: 'card list' },
      h('thead', null, h('tr', null, h('th', null, 'Device'), h('th', null, 'Hostname'), h('th', null, 'Secure IP'), h('th', null, 'Target IP'), h('th', null, ''))),
      h('tbody', null, () => {
        const l = list();
        if (l.length === 0) {
          return loading() ? null : h('tr', null, h('td', { colspan: '5', class: 'empty' }, 'No devices configured. Add one above to get started.'));
        }
        return l.map((d) =>
          h('tr', { class: editing() !== null && editing() === d.Name ? 'editing' : '' },
            h('td', null, h('button', { class: 'link', disabled: down, onclick: () => edit(d) }, d.Description || d.Name || 'Edit')),
            h('td', null, d.Name || '-'),
            h('td', null, d.SecureIP || '-'),
            h('td', null, d.TargetIP ?? '', d.NotResponding ? h('span', { class: 'warn-icon', title: 'Device does not answer' }, ' ', icon('exclamation-triangle-fill')) : null),
            h('td', { class: 'actions' },
              h('button', { class: 'icon-btn', 'aria-label': 'Delete ' + (d.Name ?? ''), disabled: down, onclick: () => removing.set(d) }, icon('trash')))));
      })),
    confirmModal({
      show: () => removing() !== null,
      title: 'Delete Device',
      message: () => "Are you sure you want to remove '" + (removing()?.Name ?? '') + "'? The device will no longer be accessible via its SecureIP.",
      confirmText: 'Delete',
      cancelText: 'Cancel',
      dangerous: true,
      onConfirm: () => void remove(),
      onCancel: () => removing.set(null),
    }));
}
