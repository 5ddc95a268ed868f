import { describe, expect, it } from 'vitest';
import {
  cameraStart, checkKeepsPassword, currentStream, emptyPrefs, launchError, mergePrefs, probeTarget, rtspURL,
  shownReach, streamsFromONVIF, tile,
} from '../../src/logic/device';
import type { DeviceView, ServiceEntry } from '../../src/logic/status';

const svc = (p: Partial<ServiceEntry>): ServiceEntry =>
  ({ port: 80, proto: 'http', label: '', url: 'http://h', launch: '', host: 'h', needsProgram: false, ...p });

describe('tiles', () => {
  it.each([
    ['checking reach', svc({}), 'checking', true, false, false, { disabled: true, spinning: true, tooltip: 'Checking reachability...' }],
    ['probe running', svc({}), true, false, false, false, { disabled: true, spinning: true, tooltip: 'Checking reachability...' }],
    ['unreachable', svc({}), false, true, false, false, { disabled: true, spinning: false, tooltip: 'Not reachable' }],
    ['closed port', svc({}), true, true, true, false, { disabled: true, spinning: false, tooltip: 'Not answering from this computer' }],
    ['ready', svc({ label: 'Web' }), true, true, false, false, { disabled: false, style: 'launch', tooltip: '80 · http · Web' }],
    ['just launched', svc({}), true, true, false, true, { disabled: true, spinning: true }],
    ['needs a program', svc({ url: '', launch: 'vnc', proto: 'vnc', needsProgram: true }), true, true, false, false,
      { disabled: false, style: 'choose', tooltip: 'No app associated · Choose...' }],
    ['unknown service', svc({ url: '', proto: 'none', port: 9 }), 'checking', false, false, false,
      { disabled: true, spinning: false, tooltip: '9 · unknown service. Add it under Service Ports in the portal.' }],
  ] as const)('%s', (_n, s, r, done, closed, launched, want) =>
    expect(tile(s, r, done, closed, launched)).toMatchObject(want));

  it('probes the first host and distinct ports of the launchable services', () => {
    expect(probeTarget([svc({ url: '', proto: 'none' }), svc({ host: 'a' }), svc({ host: 'b', port: 22, url: '', launch: 'ssh' }), svc({ host: 'a' })]))
      .toEqual({ host: 'a', ports: [80, 22] });
    expect(probeTarget([svc({ url: '', proto: 'none' })])).toBeNull();
  });

  it('shows Unverified until the check says yes', () => {
    const v = { reach: 'remote', verify: '100.64.0.9' } as DeviceView;
    expect([shownReach(v, 'checking'), shownReach(v, false), shownReach(v, true)]).toEqual(['unverified', 'unverified', 'remote']);
  });

  it.each([['Error: no native handler', 'no native handler'], ['Error:', 'launch failed'], ['', 'launch failed'], ['busy', 'busy'],
    [null, 'launch failed']])('launch error %j reads %j', (e, t) => expect(launchError(e)).toBe(t));
});

describe('camera dialog', () => {
  it('a remembered path without streams opens manual on its port', () => {
    const c = cameraStart({ ...emptyPrefs(), CameraUser: 'admin', StreamPath: '/live', StreamPort: 8554 }, 'pw', 554);
    expect(c).toMatchObject({ user: 'admin', password: 'pw', manual: true, port: '8554', path: '/live' });
    expect(currentStream(c)).toEqual({ port: 8554, path: '/live' });
  });
  it('chooses the remembered stream among the known ones', () => {
    const Streams = [{ Name: 'main', Port: 554, Path: '/a' }, { Name: 'sub', Port: 554, Path: '/b' }];
    const c = cameraStart({ ...emptyPrefs(), StreamPath: '/b', StreamPort: 554, Streams }, '', 8554);
    expect([c.manual, c.chosen]).toEqual([false, 1]);
    expect(currentStream(c)).toEqual({ port: 554, path: '/b' });
  });
  it('nothing remembered: the tile port, no stream yet', () => {
    const c = cameraStart(null, '', 0);
    expect([c.port, c.manual, currentStream(c)]).toEqual(['554', false, null]);
    expect(currentStream({ ...c, manual: true, path: ' /x ', port: 'abc' })).toEqual({ port: 554, path: '/x' });
  });
  it.each([
    ['admin', 'p@ss', 554, false, 'rtsp://admin:****@cam/live'],
    ['admin', 'p@ss', 554, true, 'rtsp://admin:p%40ss@cam/live'],
    ['a b', '', 8554, true, 'rtsp://a%20b@cam:8554/live'],
    ['', 'x', 554, true, 'rtsp://cam/live'],
  ])('user %j password %j port %d reveal %s', (u, p, port, reveal, want) =>
    expect(rtspURL('cam', { port, path: '/live' }, u, p, reveal)).toBe(want));
  it('names found streams with their resolution', () => {
    expect(streamsFromONVIF([
      { Name: 'Main', Token: 't1', Port: 554, Path: '/main', Width: 1920, Height: 1080 },
      { Name: '', Token: 't2', Port: 0, Path: '', Width: 640, Height: 480 },
      { Name: '', Token: '', Port: 8554, Path: '/x', Width: 0, Height: 0 },
    ])).toEqual([
      { Name: 'Main 1920x1080', Port: 554, Path: '/main' },
      { Name: 't2 640x480', Port: 554, Path: '/' },
      { Name: '/x', Port: 8554, Path: '/x' },
    ]);
  });
  it.each([
    ['the camera rejected the login', false],
    ['the camera wants a login', false],
    ['port 554 on the camera does not answer', true],
    ['the camera did not answer RTSP on port 554', true],
    ['the camera has no stream at /live', true],
  ])('%j keeps the password: %s', (m, keep) => expect(checkKeepsPassword(m)).toBe(keep));
  it('preference writes merge into the last read', () => {
    expect(mergePrefs({ ...emptyPrefs(), SSHUser: 'root', CameraUser: 'cam' }, { SSHUser: 'ada', SSHMode: 'sftp' }))
      .toMatchObject({ SSHUser: 'ada', SSHMode: 'sftp', CameraUser: 'cam', FTPUser: '' });
  });
});
