// The device dialog's rules: tile states, launch messages, the camera flow's state and URLs.
import type { HostPrefs, ONVIFStream, StreamPref } from '../lib/types';
import type { DeviceView, ServiceEntry } from './status';

export type Reachability = true | false | 'checking';

export function shownReach(v: DeviceView, r: Reachability): 'local' | 'remote' | 'offline' | 'unverified' {
  if (v.verify && r !== true) return 'unverified';
  return v.reach;
}

export const reachLabels = {
  local: { text: 'Local', icon: 'house-door-fill', style: 'ok' },
  remote: { text: 'Remote', icon: 'cloud-fill', style: 'ok' },
  unverified: { text: 'Unverified', icon: 'cloud-fill', style: 'unverified' },
  offline: { text: 'Offline', icon: 'cloud-slash', style: 'off' },
} as const;

export interface Tile {
  disabled: boolean;
  spinning: boolean;
  ready: boolean;
  style: '' | 'launch' | 'choose';
  tooltip: string;
}

export function tile(s: ServiceEntry, r: Reachability, probeDone: boolean, closed: boolean, launched: boolean): Tile {
  const action = !!(s.url || s.launch);
  const checking = action && (r === 'checking' || !probeDone);
  const isClosed = action && closed;
  const ready = action && r === true && probeDone && !isClosed;
  let tooltip: string;
  if (checking) tooltip = 'Checking reachability...';
  else if (r === false) tooltip = 'Not reachable';
  else if (isClosed) tooltip = 'Not answering from this computer';
  else if (ready && s.needsProgram) tooltip = 'No app associated · Choose...';
  else if (!s.proto || s.proto === 'none') tooltip = s.port + ' · unknown service. Add it under Service Ports in the portal.';
  else tooltip = s.port + ' · ' + s.proto + (s.label ? ' · ' + s.label : '');
  return {
    disabled: !ready || launched,
    spinning: checking || launched,
    ready,
    style: ready ? (s.needsProgram ? 'choose' : 'launch') : '',
    tooltip,
  };
}

// Services worth probing: the first one's host and the distinct ports.
export function probeTarget(list: ServiceEntry[]): { host: string; ports: number[] } | null {
  const act = list.filter((s) => (s.url || s.launch) && s.host);
  if (act.length === 0) return null;
  return { host: act[0].host, ports: [...new Set(act.map((s) => s.port))] };
}

// What the dialogs show of a rejection: no leading "Error:", a fallback when nothing is left.
export function messageOf(e: unknown, fallback: string): string {
  return String(e ?? '').replace(/^Error:\s*/, '') || fallback;
}

export const launchError = (e: unknown) => messageOf(e, 'launch failed');

export const choices: Record<string, { what: string; hint: string }> = {
  rtsp: { what: 'camera streams', hint: 'Install a media player such as VLC, or choose one you already have.' },
  sftp: { what: 'SFTP', hint: 'Install an SFTP app such as FileZilla, WinSCP or Cyberduck, or choose one you already have.' },
  vnc: { what: 'VNC', hint: 'Install a VNC viewer such as RealVNC Viewer or TigerVNC, or choose one you already have.' },
};

export function portOr(text: string | number, dflt: number): number {
  const n = typeof text === 'number' ? text : Number(String(text).trim());
  return Number.isInteger(n) && String(text).trim() !== '' ? n : dflt;
}

export function emptyPrefs(): HostPrefs {
  return { SSHUser: '', SSHMode: '', FTPUser: '', CameraUser: '', StreamPort: 0, StreamPath: '', Streams: [] };
}

export function mergePrefs(last: HostPrefs | null, change: Partial<HostPrefs>): HostPrefs {
  return { ...emptyPrefs(), ...(last ?? {}), ...change };
}

export interface CameraState {
  user: string;
  password: string;
  manual: boolean;
  chosen: number;
  port: string;
  path: string;
  streams: StreamPref[];
}

export function cameraStart(prefs: HostPrefs | null, password: string, tilePort: number): CameraState {
  const p = prefs ?? emptyPrefs();
  const remembered = typeof p.StreamPath === 'string' && p.StreamPath.startsWith('/');
  const streams = Array.isArray(p.Streams) ? p.Streams.map((s) => ({ Name: s.Name ?? '', Port: s.Port ?? 0, Path: s.Path ?? '' })) : [];
  const idx = remembered ? streams.findIndex((s) => s.Path === p.StreamPath && s.Port === p.StreamPort) : -1;
  const port = remembered && p.StreamPort ? p.StreamPort : tilePort || 554;
  return {
    user: p.CameraUser ?? '',
    password,
    manual: remembered && streams.length === 0,
    chosen: idx >= 0 ? idx : 0,
    port: String(port),
    path: remembered ? p.StreamPath : '',
    streams,
  };
}

export function currentStream(c: CameraState): { port: number; path: string } | null {
  if (c.streams.length > 0 && !c.manual) {
    const s = c.streams[c.chosen] ?? c.streams[0];
    return { port: s.Port, path: s.Path };
  }
  const path = c.path.trim();
  if (path.startsWith('/')) return { port: portOr(c.port, 554), path };
  return null;
}

// The preview hides the password; the copied form carries it, for pasting into a player.
export function rtspURL(host: string, s: { port: number; path: string }, user: string, password: string, reveal: boolean): string {
  let u = 'rtsp://';
  if (user) u += encodeURIComponent(user) + (password ? ':' + (reveal ? encodeURIComponent(password) : '****') : '') + '@';
  return u + host + (s.port === 554 ? '' : ':' + s.port) + s.path;
}

export function streamsFromONVIF(list: ONVIFStream[]): StreamPref[] {
  return list.map((s) => ({
    Name: (s.Name || s.Token || s.Path || '') + (s.Width ? ' ' + s.Width + 'x' + s.Height : ''),
    Port: s.Port || 554,
    Path: s.Path || '/',
  }));
}

// Network or path trouble keeps the password; anything else is taken as a refused login.
export function checkKeepsPassword(message: string): boolean {
  return /no stream at|did not answer|does not answer/.test(message);
}
