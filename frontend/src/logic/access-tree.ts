// Who may reach this device: a tree of account, user and peer devices with two columns.
export type Column = 'device' | 'network';
export type Tri = 'on' | 'off' | 'partial';

export interface AccessEntry {
  id: string;
  device: boolean;
  network: boolean;
}

export interface TreeNode {
  id: string;
  type: 'account' | 'user' | 'device';
  name: string;
  parent: string | null;
  disabled: boolean;
}

// A stored value: a list of entries, or a comma-separated text of IDs with both columns.
export function parseACL(value: unknown): AccessEntry[] {
  if (typeof value === 'string') {
    return value
      .split(',')
      .map((s) => s.trim())
      .filter((s) => s)
      .map((id) => ({ id, device: true, network: true }));
  }
  if (!Array.isArray(value)) return [];
  return value
    .filter((e) => e && typeof e === 'object' && typeof e.id === 'string')
    .map((e) => ({ id: e.id, device: !!e.device, network: !!e.network }));
}

export function buildNodes(config: any): TreeNode[] {
  const account = String(config?.AccountID ?? '');
  if (!account) return [];
  const selfID = String(config?.NodeID ?? '');
  const nodes: TreeNode[] = [
    { id: 'all.' + account, type: 'account', name: 'All Users: ' + account, parent: null, disabled: false },
    { id: account, type: 'user', name: account + ' - all user devices', parent: 'all.' + account, disabled: false },
  ];
  for (const p of config?.Wireguard?.Peers ?? []) {
    if (!p?.NodeID || p.NodeID === selfID) continue;
    const base = p.Name || p.NodeID;
    nodes.push({
      id: p.NodeID,
      type: 'device',
      name: p.Description ? `${base} - ${p.Description}` : base,
      parent: account,
      disabled: false,
    });
  }
  return nodes;
}

const columns: Column[] = ['device', 'network'];

export class AccessTree {
  readonly nodes: TreeNode[];
  private byId = new Map<string, TreeNode>();
  private kids = new Map<string, TreeNode[]>();
  private state = new Map<string, Record<Column, Tri>>();

  constructor(nodes: TreeNode[]) {
    this.nodes = nodes;
    for (const n of nodes) {
      this.byId.set(n.id, n);
      this.state.set(n.id, { device: 'off', network: 'off' });
    }
    for (const n of nodes) {
      if (n.parent !== null && this.byId.has(n.parent)) {
        const list = this.kids.get(n.parent) ?? [];
        list.push(n);
        this.kids.set(n.parent, list);
      }
    }
  }

  // Roots first, each node followed by its children in list order, with its depth.
  ordered(): { node: TreeNode; depth: number }[] {
    const out: { node: TreeNode; depth: number }[] = [];
    const walk = (n: TreeNode, depth: number) => {
      out.push({ node: n, depth });
      for (const c of this.kids.get(n.id) ?? []) walk(c, depth + 1);
    };
    for (const n of this.nodes) if (n.parent === null || !this.byId.has(n.parent)) walk(n, 0);
    return out;
  }

  get(id: string, col: Column): Tri {
    return this.state.get(id)?.[col] ?? 'off';
  }

  row(id: string): Tri {
    const d = this.get(id, 'device');
    const n = this.get(id, 'network');
    if (d === 'on' && n === 'on') return 'on';
    if (d === 'off' && n === 'off') return 'off';
    return 'partial';
  }

  // An ancestor already grants the column fully.
  dimmed(id: string, col: Column): boolean {
    let p = this.byId.get(id)?.parent ?? null;
    while (p !== null && this.byId.has(p)) {
      if (this.get(p, col) === 'on') return true;
      p = this.byId.get(p)!.parent;
    }
    return false;
  }

  setColumn(id: string, col: Column, on: boolean): void {
    if (!this.byId.has(id)) return;
    this.spread(id, col, on);
    this.updateAncestors(id);
  }

  setRow(id: string, on: boolean): void {
    if (!this.byId.has(id)) return;
    for (const c of columns) this.spread(id, c, on);
    this.updateAncestors(id);
  }

  private spread(id: string, col: Column, on: boolean) {
    const n = this.byId.get(id)!;
    if (n.disabled) return;
    this.state.get(id)![col] = on ? 'on' : 'off';
    for (const c of this.kids.get(id) ?? []) this.spread(c.id, col, on);
  }

  private updateNode(id: string) {
    const enabled = (this.kids.get(id) ?? []).filter((c) => !c.disabled);
    if (enabled.length === 0) return;
    for (const col of columns) {
      const vals = enabled.map((c) => this.get(c.id, col));
      const s = this.state.get(id)!;
      if (vals.every((v) => v === 'on')) s[col] = 'on';
      else if (vals.every((v) => v === 'off')) s[col] = 'off';
      else s[col] = 'partial';
    }
  }

  private updateAncestors(id: string) {
    let p = this.byId.get(id)?.parent ?? null;
    while (p !== null && this.byId.has(p)) {
      this.updateNode(p);
      p = this.byId.get(p)!.parent;
    }
  }

  entries(): AccessEntry[] {
    const out: AccessEntry[] = [];
    for (const n of this.nodes) {
      if (n.type !== 'device' || n.disabled) continue;
      const device = this.get(n.id, 'device') === 'on';
      const network = this.get(n.id, 'network') === 'on';
      if (device || network) out.push({ id: n.id, device, network });
    }
    return out;
  }

  load(value: unknown): void {
    for (const s of this.state.values()) {
      s.device = 'off';
      s.network = 'off';
    }
    if (!Array.isArray(value) && typeof value !== 'string') return;
    for (const e of parseACL(value)) {
      if (!this.byId.has(e.id)) continue;
      if (e.device) this.spread(e.id, 'device', true);
      if (e.network) this.spread(e.id, 'network', true);
    }
    // Parents from the leaves up: deepest first.
    const order = this.ordered().sort((a, b) => b.depth - a.depth);
    for (const { node } of order) this.updateNode(node.id);
  }
}
