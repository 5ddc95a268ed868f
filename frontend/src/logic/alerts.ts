// Alerts, webhooks and default apps: the texts and the edits the pages make.
import type { AlertSettings, Webhook } from '../lib/types';

export const eventText = (event: unknown) => (event === 1 ? 'connected' : 'disconnected');

const two = (n: number) => String(n).padStart(2, '0');

// Local time as yy-mm-dd hh:mm:ss; empty for a time that does not read.
export function createdTitle(created: unknown): string {
  const d = typeof created === 'string' ? new Date(created) : null;
  if (!d || Number.isNaN(d.getTime())) return '';
  return [two(d.getFullYear() % 100), two(d.getMonth() + 1), two(d.getDate())].join('-') + ' ' +
    [two(d.getHours()), two(d.getMinutes()), two(d.getSeconds())].join(':');
}

export const urlMessage = 'Webhook URL must start with http:// or https://';
export const typesMessage = 'Device Type(s) is required. The webhook receives nothing without it.';

export function webhookURLOk(url: string): boolean {
  try {
    const u = new URL(url.trim());
    return (u.protocol === 'http:' || u.protocol === 'https:') && u.hostname !== '';
  } catch {
    return false;
  }
}

export function webhookError(url: string, types: string): string {
  if (!webhookURLOk(url)) return urlMessage;
  if (!types.trim()) return typesMessage;
  return '';
}

export function settingsFrom(config: Record<string, any> | undefined): AlertSettings {
  const a = config?.Alerts;
  const list = Array.isArray(a?.Webhooks) ? a.Webhooks : [];
  return {
    Enabled: !!a?.Enabled,
    Webhooks: list.map((w: any) => ({ URL: String(w?.URL ?? ''), Types: String(w?.Types ?? ''), APIKey: String(w?.APIKey ?? '') })),
  };
}

// The edited entry is replaced in place; a new one goes last.
export function withWebhook(list: Webhook[], index: number | null, entry: Webhook): Webhook[] {
  const e = { URL: entry.URL.trim(), Types: entry.Types.trim(), APIKey: entry.APIKey.trim() };
  if (index !== null && index >= 0 && index < list.length) return list.map((w, i) => (i === index ? e : w));
  return [...list, e];
}

const labels: Record<string, string> = {
  http: 'Web pages', ftp: 'FTP file transfer', rtsp: 'Camera streams', sftp: 'SFTP file transfer', vnc: 'VNC remote screen',
};
export const serviceLabel = (scheme: string) => labels[scheme] ?? scheme;
export const schemeText = (scheme: string) => (scheme === 'http' ? 'http(s)://' : scheme + '://');
export const withoutErrorPrefix = (e: unknown) => String(e ?? '').replace(/^Error:\s*/, '');
