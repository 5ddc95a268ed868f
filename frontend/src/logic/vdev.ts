// Checks of the virtual-device form and the names the scan proposes.
import type { DiscoveredDevice } from '../lib/types';

// Four dot-separated groups of one to three digits; the agent checks the values.
export function ipFormOk(ip: string): boolean {
  return /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(ip.trim());
}

export function normalizeName(name: string): string {
  return name.trim().toLowerCase();
}

// At most 63 lower-case letters, digits and hyphens, no hyphen at either end (after lowering).
export function nameOk(name: string): boolean {
  return /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/.test(normalizeName(name));
}

export function canSave(targetIP: string, name: string): boolean {
  return targetIP.trim() !== '' && name.trim() !== '' && ipFormOk(targetIP) && nameOk(name);
}

export function proposedName(d: Pick<DiscoveredDevice, 'IP' | 'Hostname' | 'IsOnvif'>): string {
  const host = (d.Hostname ?? '').trim();
  if (host && host.length <= 10) return host;
  const last = (d.IP ?? '').split('.').pop() ?? '';
  return (d.IsOnvif ? 'camera-' : 'dev-') + last;
}
