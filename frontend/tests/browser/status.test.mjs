import assert from 'node:assert/strict';
import { shot } from './harness.mjs';

async function until(cond, what, ms = 10_000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setImmediate(r));
  }
}

// A call the test answers when it chooses.
function held() {
  let release;
  const p = new Promise((r) => (release = r));
  return { wait: () => p, release: (v) => release(v) };
}

const dns = (n) => n + '.acct.lumarest.net';
const peers = [
  { NodeID: 'acct.ada.2', Name: 'office', Description: 'Office PC', NodeType: 'Client', PrivateDNS: dns('office'), SecureIP: '100.64.0.3',
    PreviewPorts: '443, 8080,x,0', VirtualDevices: [{ Name: 'cam', Description: 'Porch camera', SecureIP: '100.64.1.7', PreviewPorts: '554' }] },
  { NodeID: 'acct.ada.3', Name: 'edge', NodeType: 'EdgeNode', PrivateDNS: dns('edge'), SecureIP: '100.64.0.4', PreviewPorts: '22', LocalHTTPPort: '' },
  { NodeID: 'acct.ada.4', Name: 'far', Description: 'Far box', NodeType: 'Client', PrivateDNS: dns('far'), SecureIP: '100.64.0.5',
    PreviewPorts: '80,22,5900,8081', NetworkGateway: true },
];
const peerStates = {
  'acct.ada.2': { ConnectMethod: 1, IsAlive: true },
  'acct.ada.3': { ConnectMethod: 2, IsAlive: true },
  'acct.ada.4': { ConnectMethod: 3, IsAlive: true },
};
const defs = [
  { Port: 443, Proto: 'https', Label: 'Web' }, { Port: 8080, Proto: 'http', Label: 'Admin' }, { Port: 22, Proto: 'ssh', Label: 'SSH' },
  { Port: 80, Proto: 'http', Label: '' }, { Port: 5900, Proto: 'vnc', Label: 'Screen' }, { Port: 554, Proto: 'rtsp', Label: 'Camera' },
  { Port: 8081, Proto: 'http', Label: 'Extra' },
];

function statusWorld(t, table = {}) {
  const w = t.world({
    GetPeersStateMap: peerStates,
    GetAlerts: { Alerts: [], RecentCount: 0 },
    GetLocalVDevs: [],
    GetServicePorts: { Defs: defs, Account: [], PortalURL: '' },
    VDevPublishHoldMs: 5000,
    RDPAvailable: false,
    VNCAvailable: false,
    CheckPeerAlive: true,
    OpenPorts: (_h, ports) => ports,
    LaunchService: null,
    ...table,
  });
  w.state.AppState = { agent: 'Running', tunnel: 'Running', internet: 'Online' };
  w.state.Peers = peers;
  Object.assign(w.state.Config, { Authenticated: true });
  w.state.Config.Wireguard.PrivateDNS = dns('ada-laptop');
  w.state.Config.Wireguard.Self.Description = 'Ada laptop';
  return w;
}

const dialog = (page) => page.locator('.device-dialog');
const tileOf = (page, text) => dialog(page).getByRole('button', { name: text, exact: true });
const tileTexts = (page) => dialog(page).locator('.tile > span:not(.icon)').allTextContents();

export const tests = {
  async 'status: inactive tunnel, search, badge over 99, own name'(t) {
    const w = statusWorld(t, { GetAlerts: { Alerts: [], RecentCount: 150 } });
    w.state.AppState = { agent: 'Running', tunnel: 'Stopped', internet: 'Online' };
    const page = await t.open(w, '/status');
    await page.getByText('Tunnels are currently inactive.').waitFor();
    await page.getByText('Paused', { exact: true }).waitFor();
    await page.locator('.alert-badge', { hasText: '99+' }).waitFor();
    w.state.AppState = { agent: 'Running', tunnel: 'Running', internet: 'Online' };
    await page.evaluate(() => window.__lm.emit('dataUpdated', null));
    await page.getByText('Office PC').waitFor();
    await page.locator('.self-card').getByText('ada-laptop', { exact: true }).waitFor();
    assert.equal(await page.locator('.peer-row .dns').first().textContent(), 'office');
    await shot(page, 'status');
    await page.getByPlaceholder('Search').fill('zz');
    await page.getByText('No devices found matching "zz".').waitFor();
    await page.getByText('Try a different search term.').waitFor();
    await page.getByPlaceholder('Search').fill('');
    await page.getByRole('button', { name: 'Filter by status' }).click();
    await page.getByRole('menuitemradio', { name: 'Relayed' }).click();
    await until(async () => (await page.locator('.peer-row').count()) === 1, 'one relayed row');
    await page.getByText('Far box').waitFor();
    const far = page.locator('.peer-row .reach-cell');
    assert.equal(await far.getAttribute('title'), 'relayed (unverified) • gateway');
    await page.getByRole('button', { name: 'Filter by device type' }).click();
    await page.getByRole('menuitemradio', { name: 'EdgeNode' }).waitFor();
    await page.getByPlaceholder('Search').click();
    await page.getByRole('menuitemradio', { name: 'EdgeNode' }).waitFor({ state: 'detached' });
  },

  async 'status: port list and Edge UI tiles, virtual devices expand'(t) {
    const w = statusWorld(t);
    const page = await t.open(w, '/status');
    await page.getByText('Office PC').click();
    await dialog(page).getByText('Remote').waitFor();
    await until(async () => (await tileOf(page, '443 Web').isEnabled()), 'the https tile ready');
    assert.deepEqual(await tileTexts(page), ['443 Web', '8080 Admin']);
    assert.deepEqual(w.callsOf('OpenPorts')[0].args, [dns('office'), [443, 8080]]);
    await tileOf(page, '443 Web').click();
    await until(() => w.callsOf('LaunchService').length === 1, 'the launch');
    assert.deepEqual(w.callsOf('LaunchService')[0].args, [dns('office'), 443, 'https']);
    await shot(page, 'device-dialog');
    await page.keyboard.press('Escape');
    await dialog(page).waitFor({ state: 'detached' });
    await page.locator('.peer-row .link', { hasText: 'edge' }).click();
    await dialog(page).getByText('Local').waitFor();
    assert.deepEqual(await tileTexts(page), ['22 SSH', '88 Edge UI']);
    await page.getByRole('button', { name: 'Close' }).click();
    await dialog(page).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Office PC virtual devices' }).click();
    await page.getByText('Porch camera').waitFor();
    assert.equal(await page.locator('.vdev-row .dns').textContent(), 'cam.office');
  },

  async 'device dialog: relayed is unverified until checked; false is not reachable'(t) {
    const alive = held();
    const w = statusWorld(t, { CheckPeerAlive: () => alive.wait() });
    const page = await t.open(w, '/status');
    await page.getByText('Far box').click();
    await dialog(page).getByText('Unverified').waitFor();
    await until(() => w.callsOf('CheckPeerAlive').length === 1, 'the check');
    assert.deepEqual(w.callsOf('CheckPeerAlive')[0].args, ['100.64.0.5']);
    assert.equal(await dialog(page).locator('.tile .bi-arrow-repeat').count(), 4);
    assert.equal(await tileOf(page, '80').getAttribute('title'), 'Checking reachability...');
    alive.release(false);
    await until(async () => (await tileOf(page, '80').getAttribute('title')) === 'Not reachable', 'not reachable');
    for (const tl of await dialog(page).locator('.tile').all()) assert.equal(await tl.isDisabled(), true);
    assert.equal(await dialog(page).locator('.tile .bi-arrow-repeat').count(), 0);
    await dialog(page).getByText('Unverified').waitFor();
  },

  async 'device dialog: a closed port, a launched tile held 4 s, Escape closes the innermost layer'(t) {
    const w = statusWorld(t, {
      CheckPeerAlive: true,
      OpenPorts: (_h, ports) => ports.filter((p) => p !== 8081),
      GetHostPrefs: { SSHUser: 'root', SSHMode: 'sftp', FTPUser: '', CameraUser: '', StreamPort: 0, StreamPath: '', Streams: null },
      SFTPAvailable: false,
    });
    const page = await t.open(w, '/status', { clock: true });
    await page.getByText('Far box').click();
    await until(async () => (await tileOf(page, '80').isEnabled()), 'the web tile ready');
    assert.equal(await tileOf(page, '8081 Extra').getAttribute('title'), 'Not answering from this computer');
    assert.equal(await tileOf(page, '8081 Extra').isDisabled(), true);
    assert.equal(await tileOf(page, '5900 Screen').getAttribute('title'), 'No app associated · Choose...');
    // Time moves only when the test says so from here.
    await page.clock.pauseAt(new Date(Date.now() + 1000));
    await tileOf(page, '80').click();
    await until(async () => (await tileOf(page, '80').isDisabled()), 'the launched tile held');
    await tileOf(page, '80').click({ force: true });
    await page.clock.runFor(3900);
    assert.equal(await tileOf(page, '80').isDisabled(), true);
    await page.clock.runFor(200);
    await until(async () => (await tileOf(page, '80').isEnabled()), 'the tile back after 4 s');
    assert.equal(w.callsOf('LaunchService').length, 1);

    await tileOf(page, '22 SSH').click();
    const user = page.getByLabel('Username');
    await user.waitFor();
    assert.equal(await user.inputValue(), 'root');
    assert.equal(await page.getByRole('button', { name: 'SSH', exact: true }).getAttribute('class'), 'btn primary');
    await page.getByRole('button', { name: 'SFTP', exact: true }).click();
    await page.getByText('Nothing on this computer opens sftp:// links.', { exact: false }).waitFor();
    await shot(page, 'device-choose-app');
    await page.keyboard.press('Escape');
    await page.getByText('Nothing on this computer opens sftp:// links.', { exact: false }).waitFor({ state: 'detached' });
    await user.waitFor();
    await page.keyboard.press('Escape');
    await user.waitFor({ state: 'detached' });
    await dialog(page).waitFor();
    await page.keyboard.press('Escape');
    await dialog(page).waitFor({ state: 'detached' });
  },

  async 'camera: a refused login clears the password, a silent port keeps it and asks for a path'(t) {
    let check = 'the camera rejected the login';
    const w = statusWorld(t, {
      GetHostPrefs: { SSHUser: '', SSHMode: '', FTPUser: '', CameraUser: 'admin', StreamPort: 554, StreamPath: '/live', Streams: [] },
      CameraPassword: 'pw1',
      RTSPAvailable: true,
      ForgetCameraPassword: null,
      SetHostPrefs: null,
      LaunchRTSP: null,
      RTSPCheck: () => {
        if (check) throw new Error(check);
        return null;
      },
    });
    const page = await t.open(w, '/status');
    await page.getByRole('button', { name: 'Office PC virtual devices' }).click();
    await page.getByText('Porch camera').click();
    await tileOf(page, '554 Camera').click();
    const pw = page.getByLabel('Password');
    await pw.waitFor();
    assert.equal(await pw.inputValue(), 'pw1');
    await page.getByText('rtsp://admin:****@cam.office.acct.lumarest.net/live').waitFor();
    await shot(page, 'device-camera');
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    await page.getByText('the camera rejected the login').waitFor();
    assert.equal(await pw.inputValue(), '');
    assert.deepEqual(w.callsOf('ForgetCameraPassword').map((c) => c.args), [['cam.office.acct.lumarest.net']]);
    check = 'port 554 on the camera does not answer';
    await pw.fill('pw2');
    await pw.press('Enter');
    await page.getByText('port 554 on the camera does not answer').waitFor();
    assert.equal(await pw.inputValue(), 'pw2');
    assert.equal(await page.getByLabel('Stream path').inputValue(), '/live');
    assert.equal(w.callsOf('ForgetCameraPassword').length, 1);
    check = '';
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    await pw.waitFor({ state: 'detached' });
    assert.deepEqual(w.callsOf('LaunchRTSP')[0].args, ['cam.office.acct.lumarest.net', 554, '/live', 'admin', 'pw2']);
    assert.equal(w.callsOf('SetHostPrefs')[0].args[1].StreamPath, '/live');
    assert.equal(w.consoleLines.filter((l) => l.includes('pw2')).length, 0);
  },

  async 'alerts: events read in words, clearing empties the list'(t) {
    const w = t.world({
      GetAlerts: { RecentCount: 2, Alerts: [
        { RemoteName: 'office', Event: 2, CreatedAgo: '2m', Created: '2026-12-17T09:58:00Z' },
        { RemoteName: 'nas', Event: 1, CreatedAgo: '', Created: '2026-12-17T09:00:00Z' },
      ] },
      ClearAlerts: true,
    });
    const page = await t.open(w, '/alerts');
    const rows = page.locator('tr.alert-row');
    await rows.first().waitFor();
    assert.deepEqual((await rows.allInnerTexts()).map((s) => s.trim()), ['office\tdisconnected\t2m', 'nas\tconnected\t-']);
    assert.match(await rows.first().locator('td').nth(2).getAttribute('title'), /^\d\d-\d\d-\d\d \d\d:\d\d:\d\d$/);
    await shot(page, 'alerts');
    w.table.GetAlerts = { RecentCount: 0, Alerts: [] };
    await page.getByRole('button', { name: 'Clear alerts' }).click();
    await rows.first().waitFor({ state: 'detached' });
  },

  async 'webhooks: checks, editing the second of three, a failed save restores, no key shown'(t) {
    let fail = false;
    const w = t.world({
      UpdateAlerts: () => {
        if (fail) throw new Error('');
        return null;
      },
    });
    w.state.Config.Alerts = { Enabled: true, Webhooks: [
      { URL: 'https://a.example.com/h', Types: 'Client', APIKey: 'sekret-key-1' },
      { URL: 'https://b.example.com/h', Types: 'Edge', APIKey: '' },
      { URL: 'https://c.example.com/h', Types: 'Client, Edge', APIKey: '' },
    ] };
    const page = await t.open(w, '/alerts-webhook');
    await page.getByRole('button', { name: 'https://b.example.com/h', exact: true }).waitFor();
    assert.equal((await page.content()).includes('sekret-key-1'), false);
    const url = page.getByLabel('Webhook URL');
    const types = page.getByLabel('Device Type(s)');
    await url.fill('ftp://x.example.com');
    await types.fill('Client');
    assert.equal(await page.getByRole('button', { name: 'Add' }).isDisabled(), true);
    await types.press('Enter');
    await page.getByText('Webhook URL must start with http:// or https://').waitFor();
    await url.fill('  https://d.example.com/h ');
    await types.fill('   ');
    await url.press('Enter');
    await page.getByText('Device Type(s) is required. The webhook receives nothing without it.').waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();

    await page.getByRole('button', { name: 'https://b.example.com/h', exact: true }).click();
    assert.equal(await types.inputValue(), 'Edge');
    await url.fill('https://b2.example.com/h');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('button', { name: 'https://b2.example.com/h', exact: true }).waitFor();
    assert.equal(await url.inputValue(), '');
    const sent = w.callsOf('UpdateAlerts')[0].args[0];
    assert.deepEqual(sent.Webhooks.map((x) => x.URL), ['https://a.example.com/h', 'https://b2.example.com/h', 'https://c.example.com/h']);
    assert.equal(sent.Enabled, true);
    await shot(page, 'alerts-webhook');

    fail = true;
    await page.getByRole('button', { name: 'Delete https://c.example.com/h' }).click();
    await page.getByText("Are you sure you want to remove 'https://c.example.com/h' for Client, Edge? Those alerts will no longer be sent there.").waitFor();
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByText('Failed to update alerts configuration.').waitFor();
    await page.getByRole('button', { name: 'https://c.example.com/h', exact: true }).waitFor();
    assert.equal(await page.locator('tr.webhook').count(), 3);
    const sw = page.getByLabel('Webhook Alerts');
    await page.locator('label.switch', { has: sw }).click();
    await until(() => w.callsOf('UpdateAlerts').length === 3, 'the switch save');
    assert.equal(w.callsOf('UpdateAlerts')[2].args[0].Enabled, false);
    await until(async () => (await sw.isChecked()) === true, 'the switch turned back');
  },

  async 'default apps: only a chosen row has Reset; a refused choice says why'(t) {
    let rows = [
      { Scheme: 'http', Name: 'Firefox', Path: 'C:\\ff\\firefox.exe', Source: 'system' },
      { Scheme: 'ftp', Name: 'File Explorer', Path: '', Source: 'builtin' },
      { Scheme: 'sftp', Name: '', Path: '', Source: '' },
      { Scheme: 'rtsp', Name: 'vlc', Path: '/usr/bin/vlc', Source: 'chosen' },
      { Scheme: 'vnc', Name: '', Path: '', Source: '' },
    ];
    const w = t.world({
      GetServiceApps: () => rows,
      ChooseApp: () => {
        throw new Error('Error: notes.txt is not a program (.exe)');
      },
      ResetChosenApp: (s) => {
        rows = rows.map((r) => (r.Scheme === s ? { ...r, Name: '', Path: '', Source: '' } : r));
        return null;
      },
    });
    const page = await t.open(w, '/apps');
    await page.getByText('Camera streams').waitFor();
    assert.deepEqual(await page.getByRole('button', { name: /^Reset / }).allTextContents(), ['Reset']);
    await page.getByRole('button', { name: 'Reset rtsp' }).waitFor();
    assert.equal(await page.getByText('no app').count(), 2);
    assert.equal(await page.getByText('Firefox').getAttribute('title'), 'C:\\ff\\firefox.exe');
    await page.getByText('http(s)://').waitFor();
    await shot(page, 'apps');
    await page.getByRole('button', { name: 'Choose sftp' }).click();
    await page.getByText('notes.txt is not a program (.exe)', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Reset rtsp' }).click();
    await page.getByRole('button', { name: 'Reset rtsp' }).waitFor({ state: 'detached' });
    assert.equal(await page.getByText('no app').count(), 3);
  },

  async 'camera: finding streams lists both profiles; a missing player is chosen first; a provisioning device copies nothing'(t) {
    const w = statusWorld(t, {
      // Made a minute from now: still inside the publish hold.
      GetLocalVDevs: [{ Name: 'cam2', Description: 'Garage camera', SecureIP: '100.64.1.9', PreviewPorts: '554', CreatedAt: new Date(Date.now() + 60_000).toISOString() },
        { Name: 'door', Description: 'Door camera', SecureIP: '100.64.1.10', PreviewPorts: '554', CreatedAt: '0001-01-01T00:00:00Z' }],
      GetHostPrefs: { SSHUser: '', SSHMode: '', FTPUser: '', CameraUser: '', StreamPort: 0, StreamPath: '', Streams: null },
      CameraPassword: '',
      RTSPAvailable: false,
      ONVIFStreams: [
        { Name: 'Main', Token: 'p0', Port: 554, Path: '/main', Width: 1920, Height: 1080 },
        { Name: 'Sub', Token: 'p1', Port: 8554, Path: '/sub', Width: 640, Height: 480 },
      ],
      ChooseApp: 'VLC media player',
      RTSPCheck: null,
      SetHostPrefs: null,
      LaunchRTSP: null,
    });
    const page = await t.open(w, '/status');
    await page.getByRole('button', { name: 'This device\u2019s virtual devices' }).click();
    await page.getByText('Garage camera').click();
    await dialog(page).getByText('Offline').waitFor();
    assert.equal(await dialog(page).getByRole('button', { name: 'Copy name' }).isDisabled(), true);
    assert.equal(await dialog(page).getByRole('button', { name: 'Copy IP' }).isDisabled(), true);
    await page.keyboard.press('Escape');
    await dialog(page).waitFor({ state: 'detached' });

    await page.getByText('Door camera').click();
    await tileOf(page, '554 Camera').click();
    await page.getByLabel('Camera username').fill('admin');
    await page.getByRole('button', { name: 'Find streams' }).click();
    const pick = page.getByLabel('Stream', { exact: true });
    await pick.waitFor();
    assert.deepEqual(await pick.locator('option').allTextContents(), ['Main 1920x1080', 'Sub 640x480', 'Other path...']);
    assert.deepEqual(w.callsOf('ONVIFStreams')[0].args, ['door.ada-laptop.acct.lumarest.net', 'admin', '']);
    await page.getByText('No media player is set up on this computer to open rtsp://.', { exact: false }).waitFor();
    await pick.selectOption({ label: 'Sub 640x480' });
    await page.getByText('rtsp://admin@door.ada-laptop.acct.lumarest.net:8554/sub').waitFor();
    await page.getByRole('button', { name: 'Choose a media player...' }).click();
    await page.getByRole('button', { name: 'Choose app...' }).click();
    await page.getByLabel('Camera username').waitFor({ state: 'detached' });
    assert.deepEqual(w.callsOf('ChooseApp')[0].args, ['rtsp']);
    assert.deepEqual(w.callsOf('LaunchRTSP')[0].args, ['door.ada-laptop.acct.lumarest.net', 8554, '/sub', 'admin', '']);
    const prefs = w.callsOf('SetHostPrefs')[0].args[1];
    assert.deepEqual([prefs.CameraUser, prefs.StreamPort, prefs.StreamPath, prefs.Streams.length], ['admin', 8554, '/sub', 2]);
  },
};
