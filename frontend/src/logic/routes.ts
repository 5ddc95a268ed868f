// Routes as the agent reports them (either key case), and the gateway choices.
export interface RouteRow {
  dest: string;
  gateway: string;
  enabled: boolean;
}
export interface RouteList {
  enabled: boolean;
  routes: RouteRow[];
}

const pick = (o: any, a: string, b: string) => (o && o[a] !== undefined ? o[a] : o?.[b]);

export function parseRoutes(reply: unknown): RouteList {
  const r = pick(reply, 'Routes', 'routes');
  const list = pick(r, 'routes', 'Routes');
  const enabled = pick(r, 'enabled', 'Enabled');
  return {
    enabled: enabled !== false,
    routes: Array.isArray(list)
      ? list.map((x: any) => ({
          dest: String(pick(x, 'dest', 'Dest') ?? ''),
          gateway: String(pick(x, 'gateway', 'Gateway') ?? ''),
          enabled: pick(x, 'enabled', 'Enabled') !== false,
        }))
      : [],
  };
}

export const allTrafficDest = '0.0.0.0/0';

export function shownDest(dest: string): string {
  return dest === allTrafficDest ? 'All Internet traffic (0.0.0.0/0)' : dest;
}

export function hasAllTraffic(l: RouteList): boolean {
  return l.routes.some((r) => r.dest === allTrafficDest && r.enabled);
}

export interface Choice {
  value: string;
  label: string;
  disabled: boolean;
}

// 1 direct, 2 local, 4 relay host can carry a route; a relayed gateway is marked, one with no
// live state as offline.
export function gatewayChoices(config: any, peerStates: Record<string, any>): Choice[] {
  const peers: any[] = config?.Wireguard?.Peers ?? [];
  const out: Choice[] = [{ value: '', label: 'None', disabled: false }];
  for (const p of peers) {
    if (!p?.NetworkGateway) continue;
    const label = p.Name || p.NodeID;
    const method = Number(peerStates?.[p.NodeID]?.ConnectMethod ?? 0);
    if ([1, 2, 4].includes(method)) out.push({ value: p.NodeID, label, disabled: false });
    else out.push({ value: p.NodeID, label: label + (method === 3 ? ' (rly)' : ' (offline)'), disabled: true });
  }
  return out;
}

export function splitDestinations(text: string): string[] {
  return text.split(',').map((s) => s.trim()).filter((s) => s !== '');
}
