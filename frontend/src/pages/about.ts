import { h } from '../lib/dom';
import { effect, onCleanup, signal } from '../lib/signal';
import { config, self, title } from '../lib/store';
import { GetVersionInfo, StartUpgrade } from '../lib/App';
import { BrowserOpenURL, errorText } from '../lib/bridge';
import { clock } from '../lib/clock';
import { product } from '../lib/product';
import type { VersionInfo } from '../lib/types';

export const upgradeWaitMs = 5 * 60 * 1000;

export default function aboutPage(): Node {
  title.set('About Lumarest');
  const version = signal<VersionInfo | null>(null);
  const upgrading = signal(false);
  const message = signal('');
  const isError = signal(false);
  let timer: number | null = null;
  const stopTimer = () => {
    if (timer !== null) clock().clearTimeout(timer);
    timer = null;
  };
  onCleanup(stopTimer);

  GetVersionInfo().then((v) => version.set(v), () => {});

  effect(() => {
    if (!config().UpgradeAvailable && upgrading.peek()) {
      upgrading.set(false);
      stopTimer();
    }
  });

  const upgrade = async () => {
    if (upgrading.peek()) return;
    message.set('');
    upgrading.set(true);
    isError.set(false);
    message.set('Upgrading. Lumarest will restart automatically when done.');
    stopTimer();
    timer = clock().setTimeout(() => {
      timer = null;
      if (!upgrading.peek()) return;
      isError.set(false);
      message.set("Upgrade still running. Check 'lumarest log' for status.");
      upgrading.set(false);
    }, upgradeWaitMs);
    try {
      await StartUpgrade();
    } catch (e) {
      isError.set(true);
      message.set(errorText(e) || 'Upgrade failed');
      upgrading.set(false);
      stopTimer();
    }
  };

  const row = (label: string, value: () => string) => h('tr', null, h('th', null, label), h('td', null, value));
  const link = (label: string, text: string, url: string) =>
    h('button', { class: 'link', 'aria-label': label, onclick: () => BrowserOpenURL(url) }, text);

  return h('div', { class: 'page about' },
    h('table', { class: 'card kv' },
      h('tbody', null,
        row('Version', () => version()?.Version || String(config().Version ?? '')),
        row('Build', () => version()?.Build || String(config().Build ?? '')),
        row('Username', () => String(config().Username ?? '')),
        row('Account', () => String(config().AccountID ?? '')),
        row('Secure IP', () => String(self().SecureIP ?? '')),
        row('Endpoint', () => String(self().LocalEndpoint || self().Endpoint || '')))),
    h('table', { class: 'card kv two' },
      h('thead', null, h('tr', null, h('th', { colspan: '2' }, 'Lumarest Online'), h('th', { colspan: '2' }, 'Device'))),
      h('tbody', null,
        h('tr', null, h('th', null, 'Website'), h('td', null, link('Website', product.website.replace(/^https?:\/\//, ''), product.website)),
          h('th', null, 'Hostname'), h('td', null, () => String(config().NodeName ?? ''))),
        h('tr', null, h('th', null, 'Help'), h('td', null, link('Help', 'Help center', product.help)),
          h('th', null, 'Local IP'), h('td', null, () => String(self().LocalIP ?? ''))),
        h('tr', null, h('th', null, 'Support'), h('td', null, link('Support', product.support, product.supportURL)),
          h('th', null, 'Gateway'), h('td', null, () => String(self().Gateway ?? config().Gateway ?? ''))))),
    () =>
      config().UpgradeAvailable
        ? h('div', { class: 'card upgrade' },
            h('span', null, 'Upgrade available: v' + String(config().UpgradeVersion ?? '') + (config().UpgradeBuild ? ' b' + config().UpgradeBuild : '')),
            h('button', { class: 'btn primary', disabled: upgrading, onclick: () => void upgrade() }, () => (upgrading() ? 'Upgrading…' : 'Upgrade')))
        : null,
    () =>
      message()
        ? h('div', {
            class: 'message' + (isError() ? ' error' : ''),
            role: 'status',
            title: isError() ? 'Click to dismiss' : false,
            onclick: () => {
              if (isError()) message.set('');
            },
          }, message())
        : null);
}
