// The status page's rules: this device's overall state, the peer filters and reach marks, the
// services of a device and the device views the dialog shows.
import type { Def, LocalVDev } from '../lib/types';

export type Style = 'ok' | 'partial' | 'offline';
export interface Overall { text: string; style: Style; icon: string }

export function overallState(
  appState: Record<string, any> | undefined,
  authenticated: boolean,
  allTraffic: string | undefined,
): Overall {
  const agent = appState?.agent ?? 'Unknown';
  const tunnel = appState?.tunnel ?? 'Unknown';
  const internet = appState?.internet ?? 'Unknown';
  const up = agent === 'Running' && tunnel === 'Running';
  const online = internet === 'Online';
  if (up && online && (allTraffic === 'unreachable' || allTraffic === 'portal'))
    return { text: 'Internet Paused', style: 'offline', icon: 'pause-fill' };
  if (up && online && allTraffic === 'paused') return { text: 'Network Sign-In', style: 'partial', icon: 'pause-fill' };
  if (up && online) return { text: 'Connected', style: 'ok', icon: 'check-lg' };
  if (up) return { text: 'Connecting', style: 'partial', icon: 'arrow-repeat' };
  if (agent === 'Running' && tunnel !== 'Running' && online && authenticated)
    return { text: 'Paused', style: 'offline', icon: 'pause-fill' };
  if (agent === 'Running' && !online && tunnel !== 'Running') return { text: 'No Internet', style: 'offline', icon: 'stop-fill' };
  if (agent === 'Running' && !authenticated) return { text: 'Not Logged In', style: 'offline', icon: 'stop-fill' };
  if (agent !== 'Running') return { text: 'Agent Stopped', style: 'offline', icon: 'exclamation-triangle-fill' };
  return { text: 'Offline', style: 'offline', icon: '' };
}

export function alertBadge(count: number): string {
  if (!(count > 0)) return '';
  return count > 99 ? '99+' : String(count);
}

// ".acct.lumarest.net" of "laptop.acct.lumarest.net"; empty without a dot after the first character.
export function accountSuffix(dns: string | undefined): string {
  const d = dns ?? '';
  const i = d.indexOf('.');
  return i > 0 ? d.slice(i) : '';
}

export function withoutSuffix(dns: string | undefined, suffix: string): string {
  const d = dns ?? '';
  return suffix && d.endsWith(suffix) ? d.slice(0, d.length - suffix.length) : d;
}

export const methodNames = ['unknown', 'direct', 'local', 'relayed', 'relay-host', 'offline'];
export const M = { unknown: 0, direct: 1, local: 2, relayed: 3, relayHost: 4, offline: 5 } as const;

export interface PeerStateLite { ConnectMethod?: number; IsAlive?: boolean }

export function rawMethod(state: PeerStateLite | undefined): number {
  const m = Number(state?.ConnectMethod ?? 0);
  return Number.isInteger(m) && m >= 0 && m <= 5 ? m : 0;
}

// What the row shows: a peer that is not alive counts as offline whatever its method says.
export function shownMethod(state: PeerStateLite | undefined): number {
  const m = rawMethod(state);
  if (!state?.IsAlive || m === M.unknown || m === M.offline) return M.offline;
  return m;
}

export function reachMark(method: number, gateway: boolean): { icon: string; style: string; tooltip: string } {
  const name = methodNames[method] ?? 'unknown';
  let tooltip = name + (method === M.relayed ? ' (unverified)' : '');
  if (gateway) tooltip += ' • gateway';
  if (method === M.local) return { icon: 'house-door-fill', style: name, tooltip };
  if (method === M.relayed) return { icon: 'relay-bounce', style: name, tooltip };
  if (method === M.direct || method === M.relayHost) return { icon: 'cloud-fill', style: name, tooltip };
  return { icon: 'cloud-slash', style: 'off', tooltip };
}

export type TypeFilter = 'all' | 'EdgeNode' | 'Client';
export type StatusFilter = 'all' | 'ok' | 'local' | 'direct' | 'relayed' | 'relay' | 'offline';

const statusKeeps: Record<StatusFilter, number[] | null> = {
  all: null,
  ok: [M.local, M.direct, M.relayed],
  local: [M.local],
  direct: [M.direct],
  relayed: [M.relayed],
  relay: [M.relayHost],
  offline: [M.offline],
};

export function filterPeers<P extends Record<string, any>>(
  peers: P[],
  states: Record<string, PeerStateLite>,
  search: string,
  type: TypeFilter,
  status: StatusFilter,
): P[] {
  const q = search.toLowerCase();
  const keep = statusKeeps[status];
  return peers.filter((p) => {
    if (q && !String(p.Description ?? '').toLowerCase().includes(q) && !String(p.Name ?? '').toLowerCase().includes(q)) return false;
    if (type === 'EdgeNode' && p.NodeType !== 'EdgeNode') return false;
    if (type === 'Client' && p.NodeType === 'EdgeNode') return false;
    if (keep && !keep.includes(rawMethod(states[p.NodeID]))) return false;
    return true;
  });
}

export function provisioning(createdAt: string | undefined, now: number, holdMs: number): boolean {
  if (!createdAt || createdAt.startsWith('000')) return false;
  const t = Date.parse(createdAt);
  return Number.isFinite(t) && now < t + holdMs;
}

export interface ServiceEntry {
  port: number;
  proto: string;
  label: string;
  url: string;
  launch: '' | 'smb' | 'ftp' | 'ssh' | 'rdp' | 'vnc' | 'rtsp';
  host: string;
  needsProgram: boolean;
}

export interface Availability { rdp: boolean; vnc: boolean }

// http and https only; default ports left out.
export function defURL(proto: string, port: number, host: string): string {
  if (proto !== 'http' && proto !== 'https') return '';
  const dflt = proto === 'http' ? 80 : 443;
  return proto + '://' + host + (port === dflt ? '' : ':' + port);
}

export function parsePorts(list: string | undefined): number[] {
  const out: number[] = [];
  for (const item of String(list ?? '').split(',')) {
    const t = item.trim();
    if (!/^\d+$/.test(t)) continue;
    const n = Number(t);
    if (n > 0) out.push(n);
  }
  return out;
}

export function services(
  list: string | undefined,
  host: string,
  online: boolean,
  edgePort: number | null,
  defs: Map<number, Def>,
  avail: Availability,
): ServiceEntry[] {
  let ports = parsePorts(list);
  if (edgePort !== null && !ports.includes(edgePort)) ports = [...ports, edgePort].sort((a, b) => a - b);
  return ports.map((port) => {
    const d = defs.get(port);
    let proto = d?.Proto ?? 'none';
    let label = d?.Label ?? '';
    if (port === edgePort) {
      proto = 'http';
      label = 'Edge UI';
    } else if (label.trim().toLowerCase() === 'edge ui') {
      proto = 'none';
      label = '';
    }
    const url = online ? defURL(proto, port, host) : '';
    let launch: ServiceEntry['launch'] = '';
    if (online && !url) {
      if (proto === 'smb' || proto === 'ftp' || proto === 'ssh' || proto === 'vnc' || proto === 'rtsp') launch = proto;
      else if (proto === 'rdp' && avail.rdp) launch = 'rdp';
    }
    return { port, proto, label, url, launch, host, needsProgram: launch === 'vnc' && !avail.vnc };
  });
}

export function edgeUIPort(localHTTPPort: unknown): number {
  const n = Number(String(localHTTPPort ?? '').trim());
  return String(localHTTPPort ?? '').trim() !== '' && Number.isInteger(n) && n > 0 ? n : 88;
}

export type Reach = 'local' | 'remote' | 'offline';

export interface DeviceView {
  name: string;
  dns: string;
  ip: string;
  reach: Reach;
  verify: string;
  provisioning: boolean;
  services: ServiceEntry[];
}

export interface ViewContext {
  defs: Map<number, Def>;
  avail: Availability;
  ownDNS: string;
  tunnelUp: boolean;
  now: number;
  holdMs: number;
}

const peerReach = (method: number): Reach =>
  method === M.offline || method === M.unknown ? 'offline' : method === M.local ? 'local' : 'remote';

export function peerView(p: Record<string, any>, state: PeerStateLite | undefined, c: ViewContext): DeviceView {
  const method = shownMethod(state);
  const reach = peerReach(method);
  const host = p.PrivateDNS || p.SecureIP || '';
  return {
    name: p.Description || p.Name || '',
    dns: p.PrivateDNS ?? '',
    ip: p.SecureIP ?? '',
    reach,
    verify: method === M.relayed ? p.SecureIP ?? '' : '',
    provisioning: false,
    services: services(p.PreviewPorts, host, reach !== 'offline',
      p.NodeType === 'EdgeNode' ? edgeUIPort(p.LocalHTTPPort) : null, c.defs, c.avail),
  };
}

export function selfView(s: Record<string, any>, c: ViewContext): DeviceView {
  return {
    name: s.Description || 'This Device',
    dns: c.ownDNS,
    ip: s.SecureIP ?? '',
    reach: c.tunnelUp ? 'remote' : 'offline',
    verify: '',
    provisioning: false,
    services: services(s.PreviewPorts, c.ownDNS, c.tunnelUp,
      s.NodeType === 'EdgeNode' ? edgeUIPort(s.LocalHTTPPort) : null, c.defs, c.avail),
  };
}

export function localVDevView(v: LocalVDev, c: ViewContext): DeviceView {
  const prov = provisioning(v.CreatedAt, c.now, c.holdMs);
  const dns = (v.Name ?? '') + '.' + c.ownDNS;
  const online = c.tunnelUp && !prov;
  return {
    name: v.Description || v.Name || '',
    dns,
    ip: v.SecureIP ?? '',
    reach: online ? 'remote' : 'offline',
    verify: '',
    provisioning: prov,
    services: services(v.PreviewPorts, dns, online, null, c.defs, c.avail),
  };
}

export function peerVDevView(v: Record<string, any>, parent: Record<string, any>, state: PeerStateLite | undefined, c: ViewContext): DeviceView {
  const method = shownMethod(state);
  const reach = peerReach(method);
  const dns = (v.Name ?? '') + '.' + (parent.PrivateDNS ?? '');
  return {
    name: v.Description || v.Name || '',
    dns,
    ip: v.SecureIP ?? '',
    reach,
    verify: method === M.relayed ? parent.SecureIP ?? '' : '',
    provisioning: false,
    services: services(v.PreviewPorts, dns, reach !== 'offline', null, c.defs, c.avail),
  };
}
