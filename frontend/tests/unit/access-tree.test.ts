import { describe, expect, it } from 'vitest';
import { AccessTree, buildNodes, parseACL } from '../../src/logic/access-tree';

const config = {
  AccountID: 'acct',
  NodeID: 'acct.me.1',
  Wireguard: {
    Peers: [
      { NodeID: 'acct.me.1', Name: 'me' },
      { NodeID: 'acct.u.2', Name: 'nas', Description: 'storage' },
      { NodeID: 'acct.u.3', Name: '' },
    ],
  },
};

function tree() {
  return new AccessTree(buildNodes(config));
}

describe('access tree', () => {
  it('builds account, user and the peers other than this device', () => {
    expect(tree().ordered().map(({ node, depth }) => [node.id, node.name, depth])).toEqual([
      ['all.acct', 'All Users: acct', 0],
      ['acct', 'acct - all user devices', 1],
      ['acct.u.2', 'nas - storage', 2],
      ['acct.u.3', 'acct.u.3', 2],
    ]);
  });

  it('account Device grants every peer the device column only', () => {
    const t = tree();
    t.setColumn('all.acct', 'device', true);
    expect(t.entries()).toEqual([
      { id: 'acct.u.2', device: true, network: false },
      { id: 'acct.u.3', device: true, network: false },
    ]);
    expect(t.get('acct', 'device')).toBe('on');
    expect(t.row('all.acct')).toBe('partial');
    expect(t.dimmed('acct.u.2', 'device')).toBe(true);
    expect(t.dimmed('acct.u.2', 'network')).toBe(false);
  });

  it.each([
    ['text of two IDs', 'acct.u.2,acct.u.3', ['on', 'on'], 'on'],
    ['one peer, network only', [{ id: 'acct.u.2', device: false, network: true }], ['off', 'partial'], 'partial'],
    ['an unknown ID', [{ id: 'x.y.z', device: true, network: true }], ['off', 'off'], 'off'],
    ['a value that is no list', { id: 'acct.u.2' }, ['off', 'off'], 'off'],
  ])('loads %s', (_name, value, [device, network], row) => {
    const t = tree();
    t.setRow('all.acct', true);
    t.load(value);
    expect(t.get('acct', 'device')).toBe(device);
    expect(t.get('acct', 'network')).toBe(network);
    expect(t.row('all.acct')).toBe(row);
  });

  it('a row checkbox sets both columns and the parents follow', () => {
    const t = tree();
    t.setRow('acct.u.2', true);
    expect(t.row('acct.u.2')).toBe('on');
    expect(t.row('acct')).toBe('partial');
    t.setRow('acct.u.3', true);
    expect(t.row('all.acct')).toBe('on');
    t.setColumn('acct.u.3', 'network', false);
    expect(t.entries()).toEqual([
      { id: 'acct.u.2', device: true, network: true },
      { id: 'acct.u.3', device: true, network: false },
    ]);
  });

  it('reads stored values', () => {
    expect(parseACL('a, b,,')).toEqual([
      { id: 'a', device: true, network: true },
      { id: 'b', device: true, network: true },
    ]);
    expect(parseACL(42)).toEqual([]);
    expect(parseACL([{ id: 'a', device: 1 }, 'junk'])).toEqual([{ id: 'a', device: true, network: false }]);
  });
});
