// How the login page shows the configuration server.
export interface ServerSettings {
  defaultServer: string;
  domain: string;
}

function split(server: string): { scheme: string; rest: string; host: string } {
  const m = /^([a-z][a-z0-9+.-]*):\/\/(.*)$/i.exec(server.trim());
  const rest = (m ? m[2] : server.trim()).replace(/\/+$/, '');
  const hostPort = rest.split(/[/?#]/, 1)[0].replace(/^.*@/, '');
  const host = hostPort.replace(/:\d*$/, '').toLowerCase();
  return { scheme: m ? m[1].toLowerCase() : '', rest, host };
}

function sameServer(a: string, b: string): boolean {
  return a.trim().replace(/\/+$/, '').toLowerCase() === b.trim().replace(/\/+$/, '').toLowerCase();
}

export function underDomain(host: string, domain: string): boolean {
  const d = domain.toLowerCase();
  return host === d || host.endsWith('.' + d);
}

// Empty for no server or the default one; a host of the product's domain by its first label;
// anything else without its scheme.
export function serverShortForm(server: string | undefined | null, s: ServerSettings): string {
  const text = (server ?? '').trim();
  if (!text || sameServer(text, s.defaultServer)) return '';
  const { rest, host } = split(text);
  if (host && underDomain(host, s.domain) && host !== s.domain.toLowerCase()) return host.split('.')[0];
  return rest;
}

// A server that is neither the default nor a host of the product's domain.
export function isDevelopmentServer(server: string | undefined | null, s: ServerSettings): boolean {
  const text = (server ?? '').trim();
  if (!text || sameServer(text, s.defaultServer)) return false;
  const { host } = split(text);
  return !(host && underDomain(host, s.domain));
}

export function loginErrorText(error: string): string {
  if (error === 'login failed') return 'Login failed. Check your credentials and try again.';
  if (error === 'agent unavailable') return 'Could not connect. Try again later.';
  return error;
}
