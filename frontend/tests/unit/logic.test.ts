import { describe, expect, it } from 'vitest';
import { isDevelopmentServer, loginErrorText, serverShortForm } from '../../src/logic/server';
import { canSave, ipFormOk, nameOk, normalizeName, proposedName } from '../../src/logic/vdev';
import { isProblemLine, normalizeMessage } from '../../src/logic/message';
import { gatewayChoices, hasAllTraffic, parseRoutes, shownDest, splitDestinations } from '../../src/logic/routes';

const settings = { defaultServer: 'https://app.lumarest.net', domain: 'lumarest.net' };

describe('server short form and development note', () => {
  it.each([
    ['', '', false],
    ['https://app.lumarest.net', '', false],
    ['https://app.lumarest.net/', '', false],
    ['https://acme.lumarest.net', 'acme', false],
    ['https://api.lumarest.net:443', 'api', false],
    ['http://10.1.2.3:8080', '10.1.2.3:8080', true],
    ['https://dev.example.org/base/', 'dev.example.org/base', true],
  ])('%j shows %j (development %s)', (server, short, dev) => {
    expect(serverShortForm(server, settings)).toBe(short);
    expect(isDevelopmentServer(server, settings)).toBe(dev);
  });

  it.each([
    ['login failed', 'Login failed. Check your credentials and try again.'],
    ['agent unavailable', 'Could not connect. Try again later.'],
    ['account locked', 'account locked'],
  ])('login error %j reads %j', (e, text) => expect(loginErrorText(e)).toBe(text));
});

describe('virtual-device form', () => {
  it.each([
    ['Cam-1', true, 'cam-1'],
    ['  NAS2  ', true, 'nas2'],
    ['-cam', false, '-cam'],
    ['cam-', false, 'cam-'],
    ['a_b', false, 'a_b'],
    ['a'.repeat(63), true, 'a'.repeat(63)],
    ['a'.repeat(64), false, 'a'.repeat(64)],
    ['a.b', false, 'a.b'],
  ])('name %j accepted %s, sent as %j', (name, ok, sent) => {
    expect(nameOk(name)).toBe(ok);
    expect(normalizeName(name)).toBe(sent);
  });

  it.each([
    ['192.168.1.100', true],
    ['192.168.1.300', true],
    [' 10.0.0.1 ', true],
    ['192.168.1', false],
    ['192.168.1.1000', false],
    ['nas.local', false],
  ])('target %j has the address form: %s', (ip, ok) => expect(ipFormOk(ip)).toBe(ok));

  it('needs both fields', () => {
    expect(canSave('192.168.1.2', '')).toBe(false);
    expect(canSave('', 'nas')).toBe(false);
    expect(canSave('192.168.1.2', 'Nas')).toBe(true);
  });

  it.each([
    [{ IP: '192.168.1.37', Hostname: 'livingroom-tv1', IsOnvif: false }, 'dev-37'],
    [{ IP: '192.168.1.37', Hostname: 'livingroom-tv1', IsOnvif: true }, 'camera-37'],
    [{ IP: '192.168.1.37', Hostname: 'printer-01', IsOnvif: true }, 'printer-01'],
    [{ IP: '10.0.0.5', Hostname: '', IsOnvif: false }, 'dev-5'],
  ])('scan of %j proposes %j', (d, name) => expect(proposedName(d)).toBe(name));
});

describe('gateway page messages', () => {
  it.each([
    ['error: invalid destination', 'Invalid destination.'],
    ['ERROR:   no gateway', 'No gateway.'],
    ['Done!', 'Done!'],
    ['is it?', 'Is it?'],
    ['', 'Unknown error.'],
    [null, 'Unknown error.'],
    ['Could not add 10.0.0.0/8: invalid destination', 'Could not add 10.0.0.0/8: invalid destination.'],
  ])('%j reads %j', (t, want) => expect(normalizeMessage(t as string)).toBe(want));

  it.each([
    ['[OK] firewall', false],
    ['[WARN] clock skew', true],
    ['warn: lower case', false],
    ['port 51820 BLOCKED', true],
    ['FAILED to resolve', true],
  ])('doctor line %j is a problem: %s', (l, p) => expect(isProblemLine(l)).toBe(p));
});

describe('routes', () => {
  it.each([
    [{ Routes: { enabled: true, routes: [{ dest: '0.0.0.0/0', gateway: 'g' }] } }, true, [{ dest: '0.0.0.0/0', gateway: 'g', enabled: true }], true],
    [{ Routes: { Enabled: false, Routes: [{ Dest: '0.0.0.0/0', Gateway: 'g', Enabled: false }] } }, false, [{ dest: '0.0.0.0/0', gateway: 'g', enabled: false }], false],
    [{ Routes: {} }, true, [], false],
    [{ error: 'down' }, true, [], false],
  ])('%j', (reply, enabled, routes, all) => {
    const l = parseRoutes(reply);
    expect(l.enabled).toBe(enabled);
    expect(l.routes).toEqual(routes);
    expect(hasAllTraffic(l)).toBe(all);
  });

  it('shows the all-traffic destination in words and splits the field', () => {
    expect(shownDest('0.0.0.0/0')).toBe('All Internet traffic (0.0.0.0/0)');
    expect(shownDest('10.0.0.0/8')).toBe('10.0.0.0/8');
    expect(splitDestinations('all, 10.0.0.0/8 ,, ')).toEqual(['all', '10.0.0.0/8']);
  });

  it('offers only gateways that can carry a route', () => {
    const config = {
      Wireguard: {
        Peers: [
          { NodeID: 'u.a.1', Name: 'direct', NetworkGateway: true },
          { NodeID: 'u.a.2', Name: 'relayed', NetworkGateway: true },
          { NodeID: 'u.a.3', Name: '', NetworkGateway: true },
          { NodeID: 'u.a.4', Name: 'rhost', NetworkGateway: true },
          { NodeID: 'u.a.5', Name: 'plain', NetworkGateway: false },
        ],
      },
    };
    const states = { 'u.a.1': { ConnectMethod: 1 }, 'u.a.2': { ConnectMethod: 3 }, 'u.a.4': { ConnectMethod: 4 } };
    expect(gatewayChoices(config, states)).toEqual([
      { value: '', label: 'None', disabled: false },
      { value: 'u.a.1', label: 'direct', disabled: false },
      { value: 'u.a.2', label: 'relayed (rly)', disabled: true },
      { value: 'u.a.3', label: 'u.a.3 (offline)', disabled: true },
      { value: 'u.a.4', label: 'rhost', disabled: false },
    ]);
  });
});
