import assert from 'node:assert/strict';
import { shot } from './harness.mjs';

const at = (page, path) => page.waitForURL((u) => u.pathname === path, { timeout: 10_000 });
const stopped = (w) => {
  w.state.AppState = { agent: 'Stopped', tunnel: 'Stopped' };
};
// A switch is a hidden checkbox inside its label: click what the user sees.
const flip = (page, input) => page.locator('label.switch', { has: input }).click();
async function until(cond, what, ms = 10_000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setImmediate(r));
  }
}

export const tests = {
  async 'root goes to status when logged in, else to login'(t) {
    const inW = t.world();
    const p1 = await t.open(inW, '/');
    await at(p1, '/status');
    const outW = t.world();
    outW.state.Authenticated = false;
    const p2 = await t.open(outW, '/');
    await at(p2, '/login');
    await p2.getByText('Connect to Your Network').waitFor();
    await shot(p2, 'login');
    assert.equal(outW.callsOf('lm.ready').length, 1);
  },

  async 'back follows the back parameter, else root'(t) {
    const w = t.world();
    const page = await t.open(w, '/apps?back=settings');
    await page.getByRole('button', { name: 'Back' }).click();
    await at(page, '/settings');
    await page.getByText('Gateways and Routing').waitFor();
    await page.goto(new URL('/about', page.url()).href);
    await page.getByText('Lumarest Online').waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await at(page, '/status');
  },

  async 'the menu opens pages, closes outside and logs out'(t) {
    const w = t.world({ GoAction: (verb) => verb, GetLocalVDevs: [], GetRoutes: { Routes: { enabled: true, routes: [
      { dest: '0.0.0.0/0', gateway: 'acct.ada.2' }, { dest: '10.0.0.0/8', gateway: 'acct.ada.2', enabled: false }] } } });
    w.state.Config.Wireguard.Self.NetworkGateway = true;
    const page = await t.open(w, '/status');
    await page.getByRole('button', { name: 'Menu' }).click();
    await page.getByRole('menuitem', { name: 'About' }).waitFor();
    await page.getByRole('heading', { name: 'Lumarest Network' }).click();
    await page.getByRole('menuitem', { name: 'About' }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Settings' }).click();
    await at(page, '/settings');
    await page.getByText('on · 2 · all').waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await at(page, '/status');
    await page.getByRole('button', { name: 'Menu' }).click();
    await page.getByRole('menuitem', { name: 'Logout' }).click();
    await at(page, '/login');
    assert.deepEqual(w.callsOf('GoAction').map((c) => c.args), [['logout']]);
  },

  async 'a logout reported on settings moves to login'(t) {
    const w = t.world({ GetLocalVDevs: [], GetRoutes: { Routes: { enabled: true, routes: [] } } });
    const page = await t.open(w, '/settings');
    await page.getByText('Web Portal').waitFor();
    await shot(page, 'settings');
    w.state.Authenticated = false;
    await page.evaluate(() => window.__lm.emit('authStateChanged', false));
    await at(page, '/login');
  },

  async 'with the agent stopped the login form is disabled'(t) {
    const w = t.world({ GoLogin: { Authenticated: false, Error: 'login failed' } });
    w.state.Authenticated = false;
    stopped(w);
    const page = await t.open(w, '/login');
    await page.getByText('The Lumarest agent is not running. Start the agent to log in.').waitFor();
    for (const el of [page.locator('input[name=username]'), page.locator('input[name=password]'),
      page.getByRole('button', { name: 'Show password' }), page.getByRole('button', { name: 'Login' })]) {
      assert.equal(await el.isDisabled(), true);
    }
    await shot(page, 'login-agent-stopped');
  },

  async 'login errors read in words and the password stays off the console'(t) {
    let answer = { Authenticated: false, Error: 'login failed' };
    const w = t.world({ GoLogin: () => answer });
    w.state.Authenticated = false;
    const page = await t.open(w, '/login');
    await page.locator('input[name=username]').fill('Ada');
    await page.locator('input[name=password]').fill('s3cret-pw');
    await page.getByRole('button', { name: 'Login' }).click();
    await page.getByText('Login failed. Check your credentials and try again.').waitFor();
    answer = { Authenticated: false, Error: 'agent unavailable' };
    await page.locator('input[name=password]').press('Enter');
    await page.getByText('Could not connect. Try again later.').waitFor();
    await shot(page, 'login-error');
    answer = () => {
      throw new Error('s3cret-pw');
    };
    w.table.GoLogin = () => {
      throw new Error('boom s3cret-pw');
    };
    await page.getByRole('button', { name: 'Login' }).click();
    await page.getByText('An unexpected error occurred.').waitFor();
    assert.deepEqual(w.callsOf('GoLogin')[0].args, [{ Username: 'Ada', Password: 's3cret-pw' }]);
    assert.equal(w.consoleLines.filter((l) => l.includes('s3cret-pw') && !l.includes('boom')).length, 0);
    answer = { Authenticated: true, Error: '', Note: '' };
    w.table.GoLogin = () => answer;
    await page.getByRole('button', { name: 'Login' }).click();
    await at(page, '/status');
  },

  async 'holding the footer opens the server field; unedited it sends nothing'(t) {
    const w = t.world({ SetConfigServer: (s) => ({ ConfigServer: s ? 'https://' + s + '.lumarest.net' : 'https://app.lumarest.net', Error: '' }) });
    w.state.Authenticated = false;
    w.state.Config.ConfigServer = 'http://10.1.2.3:8080';
    const page = await t.open(w, '/login', { clock: true });
    await page.getByText('Development Server').waitFor();
    const footer = page.getByTestId('footer');
    await footer.getByText('v1.3.4').waitFor();
    const box = await footer.boundingBox();
    await page.mouse.move(box.x + 20, box.y + box.height / 2);
    await page.mouse.down();
    await page.clock.runFor(600);
    await page.mouse.up();
    const field = page.getByLabel('Server');
    await field.waitFor();
    assert.equal(await field.inputValue(), '10.1.2.3:8080');
    await shot(page, 'login-server');
    await field.focus();
    await page.locator('input[name=username]').focus();
    await field.press('Enter');
    assert.equal(w.callsOf('SetConfigServer').length, 0);
    await field.fill('acme');
    await field.press('Enter');
    await until(async () => (await field.inputValue()) === 'acme' && w.callsOf('SetConfigServer').length === 1, 'server applied');
    assert.deepEqual(w.callsOf('SetConfigServer')[0].args, ['acme']);
    await page.getByText('Development Server').waitFor({ state: 'detached' });
  },

  async 'log page follows logupdate and clears to new lines only'(t) {
    const w = t.world({
      LogSource: '/var/log/lumarest.log',
      GetLogLevel: 'debug',
      LoadLog: ['2026-12-17T08:00:00Z [I] daemon - started', '2026-12-17T08:00:01Z [I] daemon - synced'],
      ClearLogBuffer: null,
      RunDoctor: '[OK] service running\n[WARN] clock skew 3s\nwarn: not a problem\n[FAIL] port 51820 BLOCKED',
    });
    const page = await t.open(w, '/logs');
    const view = page.getByTestId('log-view');
    await view.getByText('daemon - synced').waitFor();
    await page.getByText('Log level: debug').waitFor();
    await page.getByText('/var/log/lumarest.log').waitFor();
    await shot(page, 'logs');
    await page.getByRole('button', { name: 'Clear log view' }).click();
    assert.equal(await view.textContent(), '');
    assert.equal(w.callsOf('ClearLogBuffer').length, 1);
    await page.evaluate(() => window.__lm.emit('logupdate', ['2026-12-17T08:01:00Z [W] daemon - new line']));
    await view.getByText('new line').waitFor();
    assert.equal((await view.textContent()).includes('synced'), false);
    await page.getByRole('button', { name: 'Doctor' }).click();
    await page.getByText('clock skew').waitFor();
    assert.equal(await page.locator('.report .problem').count(), 2);
    assert.equal(await page.locator('.report .line:not(.problem)', { hasText: 'warn: not a problem' }).count(), 1);
    await page.getByText(/^run at /).waitFor();
    await shot(page, 'doctor');
  },

  async 'devices: a stopped agent disables every change and its banner comes first'(t) {
    const w = t.world({
      GetLocalVDevs: [{ SecureIP: '100.64.1.5', TargetIP: '192.168.1.50', Name: 'nas', Description: 'My Movies', NotResponding: true }],
    });
    stopped(w);
    const page = await t.open(w, '/devices');
    await page.getByText('The Lumarest agent is not running. Start the agent to make changes.').waitFor();
    await page.getByRole('button', { name: 'My Movies' }).waitFor();
    for (const name of ['Description', 'Hostname', 'Target IP']) assert.equal(await page.getByLabel(name).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Add' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Delete nas' }).isDisabled(), true);
    await shot(page, 'devices-stopped');
  },

  async 'devices: add, edit with a warning, remove after confirming'(t) {
    let list = [];
    const w = t.world({
      GetLocalVDevs: () => list,
      AddVDev: (ip, name, desc) => {
        list = [{ SecureIP: '100.64.1.9', TargetIP: ip, Name: name, Description: desc, MAC: 'aa:bb' }];
        return { Success: true, Name: name };
      },
      UpdateVDev: () => ({ Success: true, Warning: 'Device does not answer yet' }),
      RemoveVDev: () => {
        list = [];
        return null;
      },
    });
    const page = await t.open(w, '/devices');
    await page.getByText('No devices configured. Add one above to get started.').waitFor();
    await page.getByLabel('Hostname').fill('Cam-1');
    await page.getByLabel('Target IP').fill('192.168.1.300');
    await page.getByLabel('Description').fill(' Porch ');
    await page.getByRole('button', { name: 'Add' }).click();
    await page.getByRole('button', { name: 'Porch' }).waitFor();
    assert.deepEqual(w.callsOf('AddVDev')[0].args, ['192.168.1.300', 'cam-1', 'Porch', '']);
    await page.getByRole('button', { name: 'Porch' }).click();
    assert.equal(await page.getByLabel('Hostname').inputValue(), 'cam-1');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Device does not answer yet').waitFor();
    assert.equal(await page.getByLabel('Hostname').inputValue(), '');
    assert.deepEqual(w.callsOf('UpdateVDev')[0].args, ['cam-1', '192.168.1.300', 'cam-1', 'Porch', 'aa:bb']);
    await shot(page, 'devices');
    await page.getByRole('button', { name: 'Delete cam-1' }).click();
    await page.getByText("Are you sure you want to remove 'cam-1'? The device will no longer be accessible via its SecureIP.").waitFor();
    await shot(page, 'devices-confirm');
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByText('No devices configured. Add one above to get started.').waitFor();
    assert.deepEqual(w.callsOf('RemoveVDev')[0].args, ['cam-1']);
  },

  async 'scan: one failing add of three shows only that failure; all good goes to devices'(t) {
    let failIP = '192.168.1.37';
    const w = t.world({
      ScanNetwork: { Success: true, Subnet: '192.168.1.0/24', Count: 3, Devices: [
        { IP: '192.168.1.10', MAC: 'aa', Vendor: 'Synology', Hostname: 'nas', IsOnvif: false },
        { IP: '192.168.1.37', MAC: 'bb', Vendor: 'Hikvision', Hostname: 'livingroom-cam', IsOnvif: true },
        { IP: '192.168.1.40', MAC: '', Vendor: '', Hostname: '', IsOnvif: false },
      ] },
      AddVDev: (ip) => (ip === failIP ? { Success: false, Error: 'name already exists' } : { Success: true }),
      GetLocalVDevs: [],
    });
    const page = await t.open(w, '/scan');
    await page.getByText('camera-37').waitFor();
    await page.getByText('dev-40').waitFor();
    await page.getByLabel('Select all devices').check();
    await page.getByRole('button', { name: 'Add (3)' }).click();
    await page.getByText('192.168.1.37: name already exists').waitFor();
    assert.equal(await page.locator('.banner.error > span:not(.icon)').textContent(), '192.168.1.37: name already exists');
    assert.deepEqual(w.callsOf('AddVDev').map((c) => c.args), [
      ['192.168.1.10', 'nas', 'Synology', 'aa'],
      ['192.168.1.37', 'camera-37', 'Hikvision', 'bb'],
      ['192.168.1.40', 'dev-40', '', ''],
    ]);
    await shot(page, 'scan');
    failIP = '';
    await page.getByRole('button', { name: 'Add (3)' }).click();
    await at(page, '/devices');
  },

  async 'scan: a stopped agent disables the checkboxes and the add button'(t) {
    const w = t.world({ ScanNetwork: { Success: false, Error: 'The Lumarest agent is not running. Please start the agent to make changes.' } });
    stopped(w);
    const page = await t.open(w, '/scan');
    await page.getByText('No devices found on network.').waitFor();
    const banners = page.locator('.banner');
    await until(async () => (await banners.count()) === 2, 'two banners');
    assert.match(await banners.nth(0).textContent(), /Start the agent to make changes\./);
    assert.match(await banners.nth(1).textContent(), /Please start the agent/);
    assert.equal(await page.getByLabel('Select all devices').isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Add (0)' }).isDisabled(), true);
  },

  async 'gateways: a refused second destination keeps it in the field'(t) {
    let routes = [];
    const w = t.world({
      GetPeersStateMap: { 'acct.ada.2': { ConnectMethod: 1 }, 'acct.ada.3': { ConnectMethod: 3 } },
      GetRoutes: () => ({ Routes: { enabled: true, routes } }),
      AddRoute: (dest, gw) => {
        if (dest === '10.0.0.0/8') return { Success: false, Error: 'invalid destination', ErrorCode: 'INVALID_DEST' };
        routes = [...routes, { dest: dest === 'all' ? '0.0.0.0/0' : dest, gateway: gw }];
        return { Success: true, Error: '', ErrorCode: '' };
      },
    });
    const page = await t.open(w, '/gateways');
    await page.getByText('No routes configured. Add one above to get started.').waitFor();
    await page.getByLabel('Destination').fill('all, 10.0.0.0/8');
    await page.getByRole('button', { name: 'Gateway', exact: true }).click();
    const far = page.getByRole('option', { name: 'far-gw (rly)' });
    assert.equal(await far.getAttribute('aria-disabled'), 'true');
    await far.click({ force: true });
    assert.equal(await page.getByRole('button', { name: 'Add' }).isDisabled(), true);
    await page.getByRole('option', { name: 'office-gw' }).waitFor();
    await page.getByRole('option', { name: 'office-gw' }).click();
    await page.getByRole('button', { name: 'Add' }).click();
    await page.getByText('Could not add 10.0.0.0/8: invalid destination.').waitFor();
    assert.equal(await page.getByLabel('Destination').inputValue(), '10.0.0.0/8');
    await page.getByText('All Internet traffic (0.0.0.0/0)').waitFor();
    assert.deepEqual(w.callsOf('AddRoute').map((c) => c.args), [['all', 'acct.ada.2'], ['10.0.0.0/8', 'acct.ada.2']]);
    await shot(page, 'gateways');
  },

  async 'gateways: a refused gateway change puts the old route back'(t) {
    let routes = [{ dest: '10.1.0.0/16', gateway: 'acct.ada.2', enabled: true }];
    const w = t.world({
      GetPeersStateMap: { 'acct.ada.2': { ConnectMethod: 1 }, 'acct.ada.3': { ConnectMethod: 4 } },
      GetRoutes: () => ({ Routes: { enabled: true, routes } }),
      RemoveRoute: (dest) => {
        routes = routes.filter((r) => r.dest !== dest);
        return { Success: true };
      },
      AddRoute: (dest, gw) => {
        if (gw === 'acct.ada.3') return { Success: false, Error: 'error: gateway not reachable', ErrorCode: '' };
        routes = [...routes, { dest, gateway: gw, enabled: true }];
        return { Success: true };
      },
    });
    const page = await t.open(w, '/gateways');
    const rowGw = page.getByRole('button', { name: 'Gateway for 10.1.0.0/16' });
    await rowGw.waitFor();
    await rowGw.click();
    await page.getByRole('option', { name: 'far-gw' }).click();
    await page.getByText('Gateway not reachable.').waitFor();
    assert.deepEqual(routes, [{ dest: '10.1.0.0/16', gateway: 'acct.ada.2', enabled: true }]);
    await page.getByRole('button', { name: 'Gateway for 10.1.0.0/16' }).getByText('office-gw').waitFor();
  },

  async 'gateways: refused switches go back and a route without a flag shows on'(t) {
    const w = t.world({
      GetPeersStateMap: {},
      GetRoutes: { Routes: { enabled: true, routes: [{ dest: '10.2.0.0/16', gateway: 'acct.ada.2' }] } },
      UpdateRoutes: () => {
        throw new Error('error: routes are locked');
      },
      SetGateway: { Success: false, Error: 'not allowed', ErrorCode: '' },
    });
    const page = await t.open(w, '/gateways');
    const row = page.getByLabel('Route 10.2.0.0/16 enabled');
    await row.waitFor({ state: 'attached' });
    assert.equal(await row.isChecked(), true);
    await flip(page, row);
    await page.getByText('Routes are locked.').waitFor();
    assert.equal(await row.isChecked(), true);
    assert.deepEqual(w.callsOf('UpdateRoutes')[0].args, [{ enabled: true, routes: [{ dest: '10.2.0.0/16', gateway: 'acct.ada.2', enabled: false }] }]);
    const routing = page.getByLabel('Route via Gateways');
    await flip(page, routing);
    await until(() => w.callsOf('UpdateRoutes').length === 2, 'the routing switch');
    assert.equal(await routing.isChecked(), true);
    const gw = page.getByLabel('Act as a Gateway');
    await flip(page, gw);
    await page.getByText('Not allowed.').waitFor();
    assert.equal(await gw.isChecked(), false);
    assert.deepEqual(w.callsOf('SetGateway')[0].args, [true]);
  },

  async 'access: quick changes save once, leaving saves a pending change'(t) {
    const w = t.world({ SetACL: null, GetRoutes: { Routes: {} }, GetLocalVDevs: [] });
    const page = await t.open(w, '/access', { clock: true });
    await page.getByText('All Users: acct').waitFor();
    await shot(page, 'access');
    await page.clock.pauseAt(new Date(Date.now() + 3_600_000));
    await page.getByLabel('Device: all.acct').check();
    await page.getByLabel('Network: acct.ada.2').check();
    await page.getByLabel('Network: acct.ada.4').check();
    await page.clock.runFor(499);
    assert.equal(w.callsOf('SetACL').length, 0);
    await page.clock.runFor(1);
    await until(() => w.callsOf('SetACL').length === 1, 'one SetACL');
    assert.deepEqual(w.callsOf('SetACL')[0].args, [[
      { id: 'acct.ada.2', device: true, network: true },
      { id: 'acct.ada.3', device: true, network: false },
      { id: 'acct.ada.4', device: true, network: true },
    ]]);
    await page.getByText('Saved').waitFor();
    await page.getByLabel('Network: acct.ada.3').check();
    await page.getByRole('button', { name: 'Back' }).click();
    await until(() => w.callsOf('SetACL').length === 2, 'the pending save on leaving');
    assert.equal(w.callsOf('SetACL')[1].args[0].every((e) => e.network), true);
  },

  async 'access: a text value shows both peers in both columns'(t) {
    const w = t.world({ SetACL: null });
    w.state.Config.Wireguard.Self.ACL = 'acct.ada.2,acct.ada.4';
    const page = await t.open(w, '/access');
    await page.getByText('All Users: acct').waitFor();
    for (const id of ['acct.ada.2', 'acct.ada.4']) {
      assert.equal(await page.getByLabel('Device: ' + id).isChecked(), true);
      assert.equal(await page.getByLabel('Network: ' + id).isChecked(), true);
    }
    assert.equal(await page.getByLabel('Device: acct.ada.3').isChecked(), false);
  },

  async 'about: upgrade sends no target and gives up showing progress after 5 minutes'(t) {
    const w = t.world({ StartUpgrade: null });
    Object.assign(w.state.Config, { UpgradeAvailable: true, UpgradeVersion: '1.4.0', UpgradeBuild: '270101.1' });
    const page = await t.open(w, '/about', { clock: true });
    await page.getByText('Upgrade available: v1.4.0 b270101.1').waitFor();
    await page.getByRole('button', { name: 'Upgrade' }).click();
    await page.getByRole('button', { name: 'Upgrading…' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Upgrading…' }).isDisabled(), true);
    await page.getByText('Upgrading. Lumarest will restart automatically when done.').waitFor();
    assert.deepEqual(w.callsOf('StartUpgrade')[0].args, []);
    await shot(page, 'about');
    await page.clock.runFor(5 * 60 * 1000);
    await page.getByText("Upgrade still running. Check 'lumarest log' for status.").waitFor();
    await page.getByRole('button', { name: 'Upgrade', exact: true }).waitFor();
  },
};
