import { h } from '../lib/dom';
import { signal } from '../lib/signal';
import { agentRunning, agentState, config, self, title } from '../lib/store';
import { goto } from '../lib/router';
import { GetLocalVDevs, GetRoutes, GoAction } from '../lib/App';
import { BrowserOpenURL } from '../lib/bridge';
import { hasAllTraffic, parseRoutes } from '../logic/routes';
import { toggle } from '../components/banners';

export default function settingsPage(): Node {
  title.set('Lumarest Settings');
  const vdevCount = signal(0);
  const routeCount = signal(0);
  const routesOn = signal(false);
  const allOn = signal(false);

  GetLocalVDevs().then((l) => vdevCount.set(Array.isArray(l) ? l.length : 0), () => {});
  GetRoutes().then((r) => {
    const l = parseRoutes(r);
    routeCount.set(l.routes.length);
    routesOn.set(l.enabled);
    allOn.set(l.enabled && hasAllTraffic(l));
  }, () => {});

  const section = (name: string, text: string | null, status: () => string, control: Node) =>
    h('div', { class: 'setting' },
      h('div', { class: 'setting-text' },
        h('div', { class: 'setting-name' }, name, () => (status() ? h('span', { class: 'badge' }, status()) : null)),
        text ? h('div', { class: 'muted' }, text) : null),
      control);
  const setup = (label: string, path: string) =>
    h('button', { class: 'btn', 'aria-label': label, onclick: () => void goto(path) }, 'Setup');
  const down = () => !agentRunning();

  return h('div', { class: 'page settings' },
    h('div', { class: 'card' },
      section('Tunnels', null, () => '',
        toggle({ label: 'Tunnels', checked: () => agentState().AppState?.tunnel === 'Running', disabled: down, onChange: (on) => void GoAction(on ? 'tunnelstart' : 'tunnelstop') })),
      section('Automatically start VPN tunnels when system boots.', null, () => '',
        toggle({ label: 'Automatically start VPN tunnels when system boots.', checked: () => !!config().AutoStart, disabled: down, onChange: (on) => void GoAction(on ? 'autostarton' : 'autostartoff') }))),
    h('div', { class: 'card' },
      section('Access Control', 'Control which peers can connect to this device.', () => (self().AccessControl ? 'on' : 'off'),
        setup('Access Control setup', '/access?back=settings')),
      section('Virtual Devices', 'Share local devices like NAS, cameras, or PCs with your Lumarest network. Each gets its own dedicated SecureIP.',
        () => (vdevCount() > 0 ? String(vdevCount()) : ''), setup('Virtual Devices setup', '/devices?back=settings')),
      section('Gateways and Routing', 'Share your network connection with other devices, or route traffic through other devices to access their networks or Internet.',
        () => [self().NetworkGateway ? 'on' : '', routesOn() && routeCount() > 0 ? String(routeCount()) : '', allOn() ? 'all' : ''].filter((s) => s).join(' · '),
        setup('Gateways and Routing setup', '/gateways?back=settings')),
      section('Alert Notifications', 'Send connect/disconnect alerts to external app webhooks.', () => '',
        setup('Alerts setup', '/alerts-webhook?back=settings')),
      section('Default Apps', 'Choose the app that opens each kind of service.', () => '',
        setup('Default Apps setup', '/apps?back=settings')),
      section('Web Portal', 'Access the Lumarest management portal in your browser.', () => '',
        h('button', { class: 'btn', 'aria-label': 'Web Portal open', onclick: () => { const u = String(config().PortalServer ?? ''); if (/^https?:\/\//i.test(u)) BrowserOpenURL(u); } }, 'Open'))));
}
