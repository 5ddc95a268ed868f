import { h } from '../lib/dom';
import { icon } from '../lib/icons';
import { signal, onCleanup } from '../lib/signal';
import { agentRunning, agentState, config, loginNote, patchAgentState, title } from '../lib/store';
import { goto } from '../lib/router';
import { GetVersionInfo, GoLogin, SetConfigServer } from '../lib/App';
import { BrowserOpenURL, EventsOn } from '../lib/bridge';
import { clock } from '../lib/clock';
import { product } from '../lib/product';
import { isDevelopmentServer, loginErrorText, serverShortForm } from '../logic/server';
import type { VersionInfo } from '../lib/types';

const holdMs = 600;
const settings = { defaultServer: product.defaultConfigServer, domain: product.domain };

export default function loginPage(): Node {
  title.set('Lumarest Login');
  if (agentState.peek().Authenticated) queueMicrotask(() => void goto('/status'));

  const username = signal('');
  const password = signal('');
  const showPassword = signal(false);
  const error = signal('');
  const busy = signal(false);
  const version = signal<VersionInfo | null>(null);
  const serverOpen = signal(false);
  const serverText = signal('');
  const serverError = signal('');
  // The text the field was filled with: leaving it unedited changes nothing.
  let serverFilled = '';

  GetVersionInfo().then((v) => version.set(v), (e) => console.error('Failed to get version info:', e));
  onCleanup(EventsOn('authStateChanged', (on: unknown) => {
    if (on === true) void goto('/status');
  }));

  const disabled = () => !agentRunning() || busy();

  const submit = async () => {
    if (disabled()) return;
    error.set('');
    busy.set(true);
    try {
      const r = await GoLogin({ Username: username.peek(), Password: password.peek() });
      if (r.Authenticated) {
        patchAgentState({ Authenticated: true });
        loginNote.set(r.Note ?? '');
        void goto('/status');
      } else {
        error.set(loginErrorText(r.Error));
      }
    } catch (e) {
      // The call's text may echo arguments: never the password.
      console.error('Login error:', e === password.peek() ? '' : e);
      error.set('An unexpected error occurred.');
    } finally {
      busy.set(false);
    }
  };

  const applyServer = async () => {
    const text = serverText.peek().trim();
    if (text === serverFilled.trim()) return;
    serverError.set('');
    try {
      const r = await SetConfigServer(text);
      if (r.Error) {
        serverError.set(r.Error);
        return;
      }
      patchAgentState({ Config: { ...config(), ConfigServer: r.ConfigServer } });
      serverFilled = serverShortForm(r.ConfigServer, settings);
      serverText.set(serverFilled);
    } catch (e) {
      serverError.set(String(e));
    }
  };

  let holdTimer: number | null = null;
  const holdEnd = () => {
    if (holdTimer !== null) clock().clearTimeout(holdTimer);
    holdTimer = null;
  };
  onCleanup(holdEnd);
  const holdStart = () => {
    holdEnd();
    holdTimer = clock().setTimeout(() => {
      holdTimer = null;
      if (serverOpen.peek()) {
        serverOpen.set(false);
        return;
      }
      serverFilled = serverShortForm(config().ConfigServer, settings);
      serverText.set(serverFilled);
      serverError.set('');
      serverOpen.set(true);
    }, holdMs);
  };

  const year = new Date(clock().now()).getFullYear();

  return h('div', { class: 'page login' },
    h('form', {
      class: 'card login-card',
      onsubmit: (e: Event) => {
        e.preventDefault();
        void submit();
      },
    },
      h('h2', null, 'Connect to Your Network'),
      h('p', { class: 'muted' }, 'Welcome to your secure network. Sign in to get started.'),
      () => (agentRunning() ? null : h('div', { class: 'banner warning', role: 'alert' }, icon('exclamation-triangle-fill'), h('span', null, 'The Lumarest agent is not running. Start the agent to log in.'))),
      h('label', { class: 'field' }, h('span', null, 'Username'),
        h('input', { type: 'text', name: 'username', autocomplete: 'username', value: username, disabled, oninput: (e: Event) => username.set((e.target as HTMLInputElement).value) })),
      h('label', { class: 'field' }, h('span', null, 'Password'),
        h('div', { class: 'password' },
          h('input', { type: () => (showPassword() ? 'text' : 'password'), name: 'password', autocomplete: 'current-password', value: password, disabled, oninput: (e: Event) => password.set((e.target as HTMLInputElement).value) }),
          h('button', { type: 'button', class: 'icon-btn', disabled, 'aria-label': () => (showPassword() ? 'Hide password' : 'Show password'), onclick: () => showPassword.update((v) => !v) },
            () => icon(showPassword() ? 'eye-slash' : 'eye')))),
      () => (error() ? h('div', { class: 'error-line', role: 'alert' }, error()) : null),
      h('button', { type: 'submit', class: 'btn primary wide', disabled }, 'Login'),
      h('div', { class: 'links' },
        h('button', { type: 'button', class: 'link', onclick: () => BrowserOpenURL(product.website) }, 'Learn more'),
        h('button', { type: 'button', class: 'link', onclick: () => BrowserOpenURL(product.signUp) }, 'Sign Up'),
        h('button', { type: 'button', class: 'link', onclick: () => BrowserOpenURL(product.resetPassword) }, 'Forgot password?')),
      () =>
        serverOpen()
          ? h('label', { class: 'field server' }, h('span', null, 'Server'),
              h('input', {
                type: 'text',
                name: 'server',
                placeholder: 'blank for default',
                value: serverText,
                oninput: (e: Event) => serverText.set((e.target as HTMLInputElement).value),
                onkeydown: (e: KeyboardEvent) => {
                  if (e.key === 'Enter') {
                    e.preventDefault();
                    void applyServer();
                  }
                },
                onblur: () => void applyServer(),
              }),
              () => (serverError() ? h('div', { class: 'error-line' }, serverError()) : null))
          : null,
      () =>
        isDevelopmentServer(config().ConfigServer, settings)
          ? h('div', { class: 'dev-note', title: String(config().ConfigServer ?? '') }, 'Development Server')
          : null),
    h('footer', {
      class: 'footer',
      'data-testid': 'footer',
      onpointerdown: holdStart,
      onpointerup: holdEnd,
      onpointerleave: holdEnd,
      onpointercancel: holdEnd,
    }, () => {
      const v = version();
      let t = `© ${year} ${product.name}`;
      if (v?.Version) t += ' · v' + v.Version;
      if (v?.Build) t += ' · b' + v.Build;
      return t;
    }));
}
