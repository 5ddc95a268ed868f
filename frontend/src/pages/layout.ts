// The frame around every page: header with logo, title and navigation, the menu.
import { h } from '../lib/dom';
import { icon } from '../lib/icons';
import { signal } from '../lib/signal';
import { applyAgentState, title } from '../lib/store';
import { currentPath, currentQuery, goto } from '../lib/router';
import { GetAgentState, GoAction, Quit } from '../lib/App';
import { BrowserOpenURL, EventsOn } from '../lib/bridge';
import { product } from '../lib/product';
import logo from '../assets/logo.svg?raw';

export function layout(outlet: HTMLElement): HTMLElement {
  const loaded = signal(false);
  const menuOpen = signal(false);

  const reload = () =>
    GetAgentState().then(applyAgentState, (e) => console.error('Failed to load state:', e));
  GetAgentState().then(
    (s) => {
      applyAgentState(s);
      loaded.set(true);
    },
    (e) => console.error('Failed to load initial data:', e),
  );
  EventsOn('dataUpdated', () => void reload());
  EventsOn('navigate', (path: unknown) => {
    if (typeof path === 'string' && path.startsWith('/')) void goto(path);
  });
  EventsOn('authStateChanged', (on: unknown) => {
    if (on === false && currentPath.peek() !== '/login') void goto('/login');
  });

  const nav = (path: string) => {
    if (loaded.peek()) void goto(path);
  };
  const back = () => {
    const b = currentQuery.peek().get('back');
    nav('/' + (b ?? ''));
  };

  const menu = h('div', { class: 'menu-wrap' });
  document.addEventListener('click', (e) => {
    if (menuOpen.peek() && !menu.contains(e.target as Node)) menuOpen.set(false);
  });
  const entry = (label: string, act: () => void) =>
    h('button', {
      role: 'menuitem',
      class: 'menu-item',
      onclick: () => {
        menuOpen.set(false);
        act();
      },
    }, label);
  menu.append(
    h('button', { class: 'icon-btn', 'aria-label': 'Menu', 'aria-haspopup': 'menu', 'aria-expanded': () => String(menuOpen()), onclick: () => menuOpen.update((v) => !v) }, icon('three-dots-vertical')),
    h('div', null, () =>
      menuOpen()
        ? h('div', { class: 'menu', role: 'menu' },
            entry('About', () => void goto('/about')),
            entry('Logs', () => void goto('/logs')),
            entry('Alerts', () => void goto('/alerts')),
            entry('Help', () => BrowserOpenURL(product.help)),
            entry('Logout', () => {
              void GoAction('logout').finally(() => goto('/login'));
            }),
            entry('Quit', () => void Quit()))
        : null),
  );

  const logoLink = h('a', {
    href: '/status',
    class: 'logo',
    'aria-label': 'Status',
    onclick: (e: Event) => {
      e.preventDefault();
      nav('/status');
    },
  });
  logoLink.innerHTML = logo;

  return h('div', { class: 'app' },
    h('header', { class: 'top' },
      logoLink,
      h('h1', { class: 'title' }, title),
      h('div', { class: 'actions' }, () =>
        currentPath() === '/status'
          ? [h('button', { class: 'icon-btn', 'aria-label': 'Settings', onclick: () => nav('/settings') }, icon('gear')), menu]
          : h('button', { class: 'icon-btn', 'aria-label': 'Back', onclick: back }, icon('chevron-left')))),
    h('main', { class: 'content' }, outlet));
}
