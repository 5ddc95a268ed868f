import { h } from '../lib/dom';
import { icon } from '../lib/icons';
import { effect, onCleanup, signal, untrack } from '../lib/signal';
import { agentRunning, config, patchAgentState, self, title } from '../lib/store';
import { GetAgentState, SetACL, SetAccessControl } from '../lib/App';
import { errorText } from '../lib/bridge';
import { clock } from '../lib/clock';
import { serviceOfflineBanner, toggle } from '../components/banners';
import { AccessTree, buildNodes, parseACL, type AccessEntry, type Column, type Tri } from '../logic/access-tree';

export const saveDelayMs = 500;

export default function accessPage(): Node {
  title.set('Access Control');
  const error = signal('');
  const saved = signal(false);
  const pendingSwitch = signal<boolean | null>(null);
  const version = signal(0);
  let entries: AccessEntry[] = parseACL(untrack(() => self().ACL));
  let lastSaved = JSON.stringify(entries);
  let savePending = false;
  let saveTimer: number | null = null;
  let savedTimer: number | null = null;
  let tree = new AccessTree([]);
  let treeKey = '';

  // The tree follows the peers in the configuration; the entries follow the store while nothing
  // waits to be saved.
  effect(() => {
    const c = config();
    const nodes = buildNodes(c);
    const key = JSON.stringify(nodes);
    const stored = JSON.stringify(parseACL(c.Wireguard?.Self?.ACL));
    untrack(() => {
      if (!savePending && stored !== lastSaved) {
        entries = parseACL(c.Wireguard?.Self?.ACL);
        lastSaved = stored;
      }
      if (key !== treeKey) {
        tree = new AccessTree(nodes);
        treeKey = key;
      }
      tree.load(entries);
      version.update((v) => v + 1);
    });
  });

  const save = async () => {
    if (saveTimer !== null) clock().clearTimeout(saveTimer);
    saveTimer = null;
    const sending = entries;
    try {
      await SetACL(sending);
      lastSaved = JSON.stringify(sending);
      if (entries === sending) savePending = false;
      saved.set(true);
      if (savedTimer !== null) clock().clearTimeout(savedTimer);
      savedTimer = clock().setTimeout(() => saved.set(false), 2000);
    } catch (e) {
      if (entries === sending) savePending = false;
      error.set(errorText(e));
    }
  };
  // A change still waiting when the page is left is sent then.
  onCleanup(() => {
    if (savedTimer !== null) clock().clearTimeout(savedTimer);
    if (saveTimer !== null) void save();
  });

  const changed = () => {
    entries = tree.entries();
    savePending = true;
    version.update((v) => v + 1);
    if (saveTimer !== null) clock().clearTimeout(saveTimer);
    saveTimer = clock().setTimeout(() => void save(), saveDelayMs);
  };

  const switchPos = () => pendingSwitch() ?? !!self().AccessControl;
  effect(() => {
    const p = pendingSwitch();
    if (p !== null && !!self().AccessControl === p) untrack(() => pendingSwitch.set(null));
  });
  const flip = async () => {
    const want = !self().AccessControl;
    pendingSwitch.set(want);
    error.set('');
    try {
      await SetAccessControl(want);
      const s = await GetAgentState();
      if (s?.Config) patchAgentState({ Config: s.Config });
    } catch (e) {
      error.set('Failed to update Access Control: ' + errorText(e));
      pendingSwitch.set(null);
    }
  };
  const inert = () => !agentRunning() || !switchPos();

  const box = (state: Tri, label: string, dim: boolean, onChange: (on: boolean) => void) =>
    h('input', {
      type: 'checkbox',
      'aria-label': label,
      class: dim ? 'dim' : '',
      checked: state === 'on',
      indeterminate: state === 'partial',
      disabled: inert,
      onchange: (e: Event) => onChange((e.target as HTMLInputElement).checked),
    });

  return h('div', { class: 'page access' },
    () => (!agentRunning() ? serviceOfflineBanner() : error() ? h('div', { class: 'banner error', role: 'alert' }, icon('x-circle-fill'), h('span', null, error())) : null),
    h('div', { class: 'section-head' },
      h('h2', null, 'Access Control', () => (saved() ? h('span', { class: 'saved' }, icon('check'), ' Saved') : null)),
      toggle({ label: 'Access Control', checked: switchPos, disabled: () => !agentRunning() || pendingSwitch() !== null, onChange: () => void flip() })),
    h('p', { class: 'muted' }, 'Restrict which peers can connect to this Device directly, or forward through it to your Network (LAN, virtual devices, or the internet).'),
    h('div', { class: () => 'card tree' + (inert() ? ' inert' : ''), 'aria-disabled': () => (inert() ? 'true' : false) }, () => {
      version();
      const rows = tree.ordered();
      if (rows.length === 0) return h('div', { class: 'placeholder' }, 'Loading access control tree...');
      const col = (c: Column, id: string) =>
        box(tree.get(id, c), (c === 'device' ? 'Device: ' : 'Network: ') + id, tree.dimmed(id, c), (on) => {
          tree.setColumn(id, c, on);
          changed();
        });
      return h('table', { class: 'tree-table' },
        h('thead', null, h('tr', null, h('th', null, ''),
          h('th', { title: "Reach this peer's services on me directly." }, 'Device'),
          h('th', { title: 'Forward through me to my LAN, virtual devices, or the internet.' }, 'Network'))),
        h('tbody', null, rows.map(({ node, depth }) =>
          h('tr', { class: tree.dimmed(node.id, 'device') && tree.dimmed(node.id, 'network') ? 'dim' : '' },
            h('td', { style: { paddingLeft: 8 + depth * 20 + 'px' } },
              box(tree.row(node.id), node.name, false, (on) => {
                tree.setRow(node.id, on);
                changed();
              }), ' ', h('span', null, node.name)),
            h('td', null, col('device', node.id)),
            h('td', null, col('network', node.id))))));
    }));
}
