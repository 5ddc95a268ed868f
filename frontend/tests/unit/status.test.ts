import { describe, expect, it } from 'vitest';
import {
  accountSuffix, alertBadge, filterPeers, localVDevView, overallState, peerVDevView, peerView, provisioning, reachMark,
  selfView, services, shownMethod, withoutSuffix, type ViewContext,
} from '../../src/logic/status';
import type { Def } from '../../src/lib/types';

const run = { agent: 'Running', tunnel: 'Running', internet: 'Online' };

describe('overall state of this device', () => {
  it.each([
    [run, true, 'portal', 'Internet Paused', 'offline'],
    [run, true, 'unreachable', 'Internet Paused', 'offline'],
    [run, true, 'paused', 'Network Sign-In', 'partial'],
    [run, false, '', 'Connected', 'ok'],
    [{ agent: 'Running', tunnel: 'Running', internet: 'Offline' }, true, 'portal', 'Connecting', 'partial'],
    [{ agent: 'Running', tunnel: 'Stopped', internet: 'Online' }, true, '', 'Paused', 'offline'],
    [{ agent: 'Running', tunnel: 'Stopped' }, true, '', 'No Internet', 'offline'],
    [{ agent: 'Running', tunnel: 'Stopped', internet: 'Online' }, false, '', 'Not Logged In', 'offline'],
    [{ agent: 'Stopped', tunnel: 'Running', internet: 'Online' }, true, '', 'Agent Stopped', 'offline'],
    [{}, true, '', 'Agent Stopped', 'offline'],
  ])('%j auth %s all-traffic %j reads %j', (app, auth, all, text, style) => {
    const s = overallState(app, auth, all);
    expect([s.text, s.style]).toEqual([text, style]);
  });

  it.each([[0, ''], [-3, ''], [1, '1'], [99, '99'], [100, '99+'], [150, '99+']])('badge of %d alerts reads %j', (n, b) =>
    expect(alertBadge(n)).toBe(b));
});

describe('names without the account suffix', () => {
  it.each([
    ['laptop.acct.lumarest.net', '.acct.lumarest.net'],
    ['nodots', ''],
    ['.leading', ''],
    ['', ''],
  ])('suffix of %j is %j', (dns, s) => expect(accountSuffix(dns)).toBe(s));
  it('strips only a matching end', () => {
    expect(withoutSuffix('nas.acct.lumarest.net', '.acct.lumarest.net')).toBe('nas');
    expect(withoutSuffix('nas.other.net', '.acct.lumarest.net')).toBe('nas.other.net');
  });
});

describe('peer filters and reach', () => {
  const peers = [
    { NodeID: 'a', Name: 'alpha', Description: 'Office PC', NodeType: 'Client' },
    { NodeID: 'b', Name: 'bravo', NodeType: 'EdgeNode' },
    { NodeID: 'c', Name: 'charlie', NodeType: 'Client' },
    { NodeID: 'd', Name: 'delta', NodeType: 'Client' },
  ];
  // b says direct but is not alive: listed by "direct", shown offline.
  const states = { a: { ConnectMethod: 2, IsAlive: true }, b: { ConnectMethod: 1, IsAlive: false }, c: { ConnectMethod: 3, IsAlive: true } };
  it.each([
    ['', 'all', 'all', ['a', 'b', 'c', 'd']],
    ['OFFICE', 'all', 'all', ['a']],
    ['zz', 'all', 'all', []],
    ['', 'EdgeNode', 'all', ['b']],
    ['', 'Client', 'all', ['a', 'c', 'd']],
    ['', 'all', 'ok', ['a', 'b', 'c']],
    ['', 'all', 'direct', ['b']],
    ['', 'all', 'relayed', ['c']],
    ['', 'all', 'offline', []],
    ['', 'all', 'relay', []],
  ] as const)('search %j type %s status %s keeps %j', (q, type, status, ids) =>
    expect(filterPeers(peers, states, q, type, status).map((p) => p.NodeID)).toEqual(ids));

  it.each([
    [{ ConnectMethod: 1, IsAlive: false }, false, 'cloud-slash', 'off', 'offline'],
    [{ ConnectMethod: 1, IsAlive: true }, true, 'cloud-fill', 'direct', 'direct • gateway'],
    [{ ConnectMethod: 3, IsAlive: true }, false, 'relay-bounce', 'relayed', 'relayed (unverified)'],
    [{ ConnectMethod: 2, IsAlive: true }, false, 'house-door-fill', 'local', 'local'],
    [{ ConnectMethod: 4, IsAlive: true }, false, 'cloud-fill', 'relay-host', 'relay-host'],
    [undefined, false, 'cloud-slash', 'off', 'offline'],
  ])('state %j gateway %s: %s %s %j', (st, gw, ic, style, tip) =>
    expect(reachMark(shownMethod(st), gw)).toEqual({ icon: ic, style, tooltip: tip }));
});

describe('services of a device', () => {
  const defs = new Map<number, Def>([
    [443, { Port: 443, Proto: 'https', Label: 'Web' }],
    [8080, { Port: 8080, Proto: 'http', Label: '' }],
    [22, { Port: 22, Proto: 'ssh', Label: 'SSH' }],
    [3389, { Port: 3389, Proto: 'rdp', Label: 'Desktop' }],
    [5900, { Port: 5900, Proto: 'vnc', Label: 'VNC' }],
    [9000, { Port: 9000, Proto: 'http', Label: 'Edge UI' }],
  ]);
  const both = { rdp: true, vnc: true };
  const brief = (l: ReturnType<typeof services>) => l.map((s) => [s.port, s.proto, s.url || s.launch, s.needsProgram]);

  it('reads numbers only, above 0; https 443 without a port', () => {
    expect(brief(services('443, 8080,x,0', 'h', true, null, defs, both))).toEqual([
      [443, 'https', 'https://h', false], [8080, 'http', 'http://h:8080', false]]);
  });
  it('adds the Edge UI port sorted; another "edge ui" label loses its proto', () => {
    const l = services('9000,22', 'h', true, 88, defs, both);
    expect(brief(l)).toEqual([[22, 'ssh', 'ssh', false], [88, 'http', 'http://h:88', false], [9000, 'none', '', false]]);
    expect(l[1].label).toBe('Edge UI');
  });
  it.each([
    [{ rdp: false, vnc: true }, '3389,5900', [[3389, 'rdp', '', false], [5900, 'vnc', 'vnc', false]]],
    [{ rdp: true, vnc: false }, '3389,5900', [[3389, 'rdp', 'rdp', false], [5900, 'vnc', 'vnc', true]]],
  ])('availability %j', (avail, list, want) => expect(brief(services(list, 'h', true, null, defs, avail))).toEqual(want));
  it('offline: no URL and no launch', () =>
    expect(brief(services('443,22', 'h', false, null, defs, both))).toEqual([[443, 'https', '', false], [22, 'ssh', '', false]]));
});

describe('device views', () => {
  const c: ViewContext = {
    defs: new Map(), avail: { rdp: true, vnc: true }, ownDNS: 'me.acct.lumarest.net', tunnelUp: true,
    now: Date.parse('2026-12-17T10:00:02Z'), holdMs: 5000,
  };
  it.each([
    [undefined, 'offline', ''],
    [{ ConnectMethod: 3, IsAlive: true }, 'remote', '100.64.0.9'],
    [{ ConnectMethod: 2, IsAlive: true }, 'local', ''],
  ])('peer state %j: reach %s, verify %j', (st, reach, verify) => {
    const p = { Name: 'edge', PrivateDNS: 'edge.acct.lumarest.net', SecureIP: '100.64.0.9', NodeType: 'EdgeNode', LocalHTTPPort: '', PreviewPorts: '' };
    const v = peerView(p, st, c);
    expect([v.reach, v.verify]).toEqual([reach, verify]);
    expect(v.services.map((s) => [s.port, s.label])).toEqual([[88, 'Edge UI']]);
    const vd = peerVDevView({ Name: 'cam', SecureIP: '100.64.1.1' }, p, st, c);
    expect([vd.dns, vd.reach, vd.verify]).toEqual(['cam.edge.acct.lumarest.net', reach, verify]);
  });
  it('this device follows the tunnel', () => {
    expect(selfView({}, c)).toMatchObject({ name: 'This Device', dns: 'me.acct.lumarest.net', reach: 'remote' });
    expect(selfView({ Description: 'Mine' }, { ...c, tunnelUp: false }).reach).toBe('offline');
  });
  it('a virtual device made 2 s ago is provisioning until the hold has passed', () => {
    const v = { Name: 'nas', SecureIP: '100.64.1.2', CreatedAt: '2026-12-17T10:00:00Z', PreviewPorts: '443' } as any;
    expect(localVDevView(v, c)).toMatchObject({ reach: 'offline', provisioning: true, dns: 'nas.me.acct.lumarest.net' });
    expect(localVDevView(v, { ...c, now: c.now + 3000 })).toMatchObject({ reach: 'remote', provisioning: false });
    expect(provisioning('0001-01-01T00:00:00Z', 0, 5000)).toBe(false);
    expect(provisioning('', 0, 5000)).toBe(false);
  });
});
