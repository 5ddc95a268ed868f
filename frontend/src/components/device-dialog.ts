// The dialog over the status page for one device: reach, launch tiles, and the user, camera and
// program-choice dialogs that some tiles open.
import { h, type Child } from '../lib/dom';
import { icon } from '../lib/icons';
import { effect, onCleanup, signal, untrack } from '../lib/signal';
import { clock } from '../lib/clock';
import { ClipboardSetText } from '../lib/bridge';
import {
  CameraPassword, CheckPeerAlive, ChooseApp, ForgetCameraPassword, GetHostPrefs, LaunchFTP, LaunchRTSP, LaunchSFTP,
  LaunchSSH, LaunchService, ONVIFStreams, OpenPorts, RTSPAvailable, RTSPCheck, SFTPAvailable, SetHostPrefs,
} from '../lib/App';
import {
  cameraStart, checkKeepsPassword, choices, currentStream, launchError, mergePrefs, messageOf, portOr, probeTarget, reachLabels,
  rtspURL, shownReach, streamsFromONVIF, tile, type CameraState, type Reachability,
} from '../logic/device';
import type { DeviceView, ServiceEntry } from '../logic/status';
import type { HostPrefs } from '../lib/types';

interface UserDialog { host: string; port: number; user: string; kind: 'ssh' | 'ftp'; mode: 'ssh' | 'sftp' }
interface CameraDialog extends CameraState { host: string; tilePort: number; busy: boolean; error: string }
interface ChoiceDialog { scheme: string; what: string; hint: string; then: () => void; busy: boolean; error: string; token: number }

const launchedMs = 4000;
const copiedMs = 1500;

export function deviceDialog(view: DeviceView, on: { close: () => void; appChosen: (scheme: string) => void }): Child {
  let alive = true;
  onCleanup(() => {
    alive = false;
  });
  const reach = signal<Reachability>(true);
  const closed = signal<Set<number>>(new Set());
  const probeDone = signal(false);
  const launched = signal<Set<number>>(new Set());
  const launchTimers = new Map<number, number>();
  const error = signal('');
  let prefs: HostPrefs | null = null;
  const vncChosen = signal(false);
  const userDlg = signal<UserDialog | null>(null);
  const sftpAvail = signal(false);
  const camera = signal<CameraDialog | null>(null);
  const rtspAvail = signal(false);
  const choice = signal<ChoiceDialog | null>(null);
  let choiceSeq = 0;
  const copied = signal('');
  let copiedTimer = 0;
  onCleanup(() => {
    for (const t of launchTimers.values()) clock().clearTimeout(t);
    clock().clearTimeout(copiedTimer);
  });

  if (view.verify) {
    reach.set('checking');
    CheckPeerAlive(view.verify).then((ok) => alive && reach.set(ok === true), () => alive && reach.set(true));
  }
  const probe = probeTarget(view.services);
  if (!probe) probeDone.set(true);
  else {
    OpenPorts(probe.host, probe.ports).then(
      (open) => {
        if (!alive) return;
        const got = new Set(Array.isArray(open) ? open : []);
        closed.set(new Set(probe.ports.filter((p) => !got.has(p))));
        probeDone.set(true);
      },
      () => alive && probeDone.set(true),
    );
  }

  const mark = (port: number) => {
    const old = launchTimers.get(port);
    if (old !== undefined) clock().clearTimeout(old);
    launched.set(new Set([...launched.peek(), port]));
    launchTimers.set(port, clock().setTimeout(() => {
      launchTimers.delete(port);
      const next = new Set(launched.peek());
      next.delete(port);
      launched.set(next);
    }, launchedMs));
  };
  const failed = (op: string, e: unknown) => {
    console.error(op + ' failed');
    if (alive) error.set(launchError(e));
  };
  const readPrefs = async (host: string): Promise<HostPrefs | null> => {
    try {
      prefs = await GetHostPrefs(host);
    } catch {
      prefs = null;
    }
    return prefs;
  };
  const storePrefs = (host: string, change: Partial<HostPrefs>) => {
    prefs = mergePrefs(prefs, change);
    SetHostPrefs(host, prefs).catch(() => console.error('SetHostPrefs failed'));
  };
  const needsProgram = (s: ServiceEntry) => s.needsProgram && !vncChosen();

  const openChoice = (scheme: string, then: () => void) => {
    const c = choices[scheme];
    choice.set({ scheme, what: c.what, hint: c.hint, then, busy: false, error: '', token: ++choiceSeq });
  };
  const choose = async () => {
    const c = choice.peek();
    if (!c || c.busy) return;
    choice.set({ ...c, busy: true, error: '' });
    const stale = () => !alive || choice.peek()?.token !== c.token;
    try {
      const name = await ChooseApp(c.scheme);
      if (stale()) return;
      if (!name) {
        choice.set({ ...c, busy: false });
        return;
      }
      choice.set(null);
      if (c.scheme === 'rtsp') rtspAvail.set(true);
      if (c.scheme === 'sftp') sftpAvail.set(true);
      if (c.scheme === 'vnc') vncChosen.set(true);
      on.appChosen(c.scheme);
      c.then();
    } catch (e) {
      if (!stale()) choice.set({ ...c, busy: false, error: messageOf(e, 'choosing failed') });
    }
  };

  const launchPlain = (s: ServiceEntry) => {
    mark(s.port);
    LaunchService(s.host, s.port, s.proto === 'none' ? '' : s.proto).catch((e) => failed('LaunchService', e));
  };
  const launch = async (s: ServiceEntry) => {
    if (launched.peek().has(s.port)) return;
    error.set('');
    if (s.launch === 'ssh') {
      const p = await readPrefs(s.host);
      const avail = await SFTPAvailable().then((v) => v === true, () => false);
      if (!alive) return;
      sftpAvail.set(avail);
      userDlg.set({ host: s.host, port: s.port || 22, user: p?.SSHUser ?? '', kind: 'ssh', mode: p?.SSHMode === 'sftp' ? 'sftp' : 'ssh' });
    } else if (s.launch === 'ftp') {
      const p = await readPrefs(s.host);
      if (!alive) return;
      userDlg.set({ host: s.host, port: s.port || 21, user: p?.FTPUser || p?.SSHUser || '', kind: 'ftp', mode: 'ssh' });
    } else if (s.launch === 'rtsp') {
      void openCamera(s);
    } else if (needsProgram(s)) {
      openChoice('vnc', () => launchPlain(s));
    } else {
      launchPlain(s);
    }
  };

  // User dialog: SSH, SFTP, FTP.
  const runUser = (what: 'ssh' | 'sftp' | 'ftp') => {
    const d = userDlg.peek();
    if (!d) return;
    const user = d.user.trim();
    if (!user) return;
    if (what === 'sftp' && !sftpAvail.peek()) {
      openChoice('sftp', () => runUser('sftp'));
      return;
    }
    userDlg.set(null);
    if (what === 'ftp') {
      storePrefs(d.host, { FTPUser: user });
      mark(d.port);
      LaunchFTP(d.host, user, portOr(d.port, 21)).catch((e) => failed('LaunchFTP', e));
      return;
    }
    storePrefs(d.host, { SSHUser: user, SSHMode: what });
    mark(d.port);
    const op = what === 'ssh' ? LaunchSSH : LaunchSFTP;
    op(d.host, user, portOr(d.port, 22)).catch((e) => failed(what === 'ssh' ? 'LaunchSSH' : 'LaunchSFTP', e));
  };
  const userEnter = () => {
    const d = userDlg.peek();
    if (!d) return;
    runUser(d.kind === 'ftp' ? 'ftp' : sftpAvail.peek() && d.mode === 'sftp' ? 'sftp' : 'ssh');
  };

  // Camera dialog.
  const openCamera = async (s: ServiceEntry) => {
    const [avail, p, pw] = await Promise.all([
      RTSPAvailable().then((v) => v === true, () => false),
      readPrefs(s.host),
      CameraPassword(s.host).then((v) => (typeof v === 'string' ? v : ''), () => ''),
    ]);
    if (!alive) return;
    rtspAvail.set(avail);
    camera.set({ ...cameraStart(p, pw, s.port), host: s.host, tilePort: s.port, busy: false, error: '' });
  };
  const patchCamera = (p: Partial<CameraDialog>) => {
    const c = camera.peek();
    if (c) camera.set({ ...c, ...p });
  };
  const runCamera = async () => {
    const c = camera.peek();
    if (!c || c.busy || !c.user.trim()) return;
    const cur = currentStream(c);
    if (cur && !rtspAvail.peek()) {
      openChoice('rtsp', () => void runCamera());
      return;
    }
    const user = c.user.trim();
    patchCamera({ busy: true, error: '' });
    if (!cur) {
      try {
        const list = await ONVIFStreams(c.host, user, c.password);
        if (!Array.isArray(list) || list.length === 0) throw 'the camera reported no streams';
        if (alive) patchCamera({ busy: false, streams: streamsFromONVIF(list), chosen: 0, manual: false });
      } catch (e) {
        if (!alive) return;
        const msg = messageOf(e, 'lookup failed');
        if (msg.includes('rejected the login')) {
          ForgetCameraPassword(c.host).catch(() => {});
          patchCamera({ busy: false, error: msg });
        } else {
          patchCamera({ busy: false, error: msg, manual: true, path: '' });
        }
      }
      return;
    }
    try {
      await RTSPCheck(c.host, cur.port, cur.path, user, c.password);
    } catch (e) {
      if (!alive) return;
      const msg = messageOf(e, 'check failed');
      if (checkKeepsPassword(msg)) patchCamera({ busy: false, error: msg, manual: true, path: cur.path, port: String(cur.port) });
      else {
        ForgetCameraPassword(c.host).catch(() => {});
        patchCamera({ busy: false, error: msg, password: '' });
      }
      return;
    }
    const streams = c.streams.length > 0 ? c.streams : prefs?.Streams ?? [];
    storePrefs(c.host, { CameraUser: user || prefs?.CameraUser || '', StreamPort: cur.port, StreamPath: cur.path, Streams: streams });
    try {
      await LaunchRTSP(c.host, cur.port, cur.path, user, c.password);
    } catch (e) {
      if (alive) patchCamera({ busy: false, error: messageOf(e, 'could not open the stream') });
      return;
    }
    if (!alive) return;
    mark(c.tilePort);
    camera.set(null);
  };

  const copy = (what: string, text: string) => {
    void ClipboardSetText(text).then((ok) => {
      if (!ok || !alive) return;
      copied.set(what);
      clock().clearTimeout(copiedTimer);
      copiedTimer = clock().setTimeout(() => copied.set(''), copiedMs);
    });
  };

  const key = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    if (choice.peek()) choice.set(null);
    else if (userDlg.peek()) userDlg.set(null);
    else if (camera.peek()) camera.set(null);
    else on.close();
  };
  document.addEventListener('keydown', key);
  onCleanup(() => document.removeEventListener('keydown', key));

  const layer = (label: string, close: () => void, ...body: Child[]) =>
    h('div', { class: 'modal-backdrop layer', onclick: (e: MouseEvent) => e.target === e.currentTarget && close() },
      h('div', { class: 'modal', role: 'dialog', 'aria-modal': 'true', 'aria-label': label }, ...body));
  const head = (text: string, close: () => void) =>
    h('div', { class: 'modal-head' }, h('h2', null, text),
      h('button', { class: 'icon-btn', 'aria-label': 'Close', onclick: close }, icon('x-lg')));
  const enter = (f: () => void) => (e: KeyboardEvent) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      f();
    }
  };
  const focus = (el: HTMLElement) => queueMicrotask(() => el.isConnected && el.focus());

  const tiles = () =>
    view.services.map((s) => {
      const t = tile({ ...s, needsProgram: needsProgram(s) }, reach(), probeDone(), closed().has(s.port), launched().has(s.port));
      return h('button', {
        class: 'tile ' + t.style,
        disabled: t.disabled,
        title: t.tooltip,
        onclick: () => void launch(s),
      }, h('span', null, s.port + ' ' + s.label), t.spinning ? icon('arrow-repeat', 'spin') : t.ready ? icon('box-arrow-up-right') : null);
    });

  const userLayer = () => {
    if (!userShown()) return null;
    const d = userDlg.peek()!;
    const input = h('input', {
      type: 'text', 'aria-label': 'Username', placeholder: 'e.g. admin', value: d.user,
      oninput: (e: Event) => userDlg.set({ ...userDlg.peek()!, user: (e.target as HTMLInputElement).value }),
      onkeydown: enter(userEnter),
    });
    focus(input);
    const empty = () => !(userDlg()?.user.trim());
    const btn = (label: string, what: 'ssh' | 'sftp' | 'ftp', primary: boolean, tip?: string) =>
      h('button', { class: 'btn' + (primary ? ' primary' : ''), title: tip ?? false, disabled: empty, onclick: () => runUser(what) }, label);
    const sftpFirst = untrack(() => sftpAvail()) && d.mode === 'sftp';
    return layer('Connect to ' + view.name, () => userDlg.set(null),
      head('Connect to ' + view.name, () => userDlg.set(null)),
      h('label', { class: 'field' }, h('span', null, 'Username'), input),
      h('div', { class: 'kv-row' },
        h('label', { class: 'field' }, h('span', null, 'Host'), h('input', { type: 'text', 'aria-label': 'Host', readonly: true, value: d.host })),
        h('label', { class: 'field short' }, h('span', null, 'Port'), h('input', { type: 'text', 'aria-label': 'Port', readonly: true, value: String(d.port) }))),
      d.kind === 'ftp'
        ? h('div', { class: 'launch-row' }, h('span', null, 'Files'), btn('FTP', 'ftp', true))
        : [
            h('div', { class: 'launch-row' }, h('span', null, 'Files'),
              btn('SFTP', 'sftp', sftpFirst, sftpFirst || untrack(() => sftpAvail()) ? undefined : 'No app associated · Choose...')),
            h('div', { class: 'launch-row' }, h('span', null, 'Terminal'), btn('SSH', 'ssh', !sftpFirst)),
          ],
      h('div', { class: 'modal-actions' }, h('button', { class: 'btn', onclick: () => userDlg.set(null) }, 'Cancel')));
  };

  // Layers with fields are built once per opening, so typing does not rebuild them.
  const userShown = signal(false);
  const cameraShown = signal(false);
  effect(() => userShown.set(!!userDlg()));
  effect(() => cameraShown.set(!!camera()));
  const cameraBody = (c0: CameraDialog) => {
    const user = h('input', {
      type: 'text', 'aria-label': 'Camera username', placeholder: 'e.g. admin', value: c0.user,
      oninput: (e: Event) => patchCamera({ user: (e.target as HTMLInputElement).value }),
      onkeydown: enter(() => void runCamera()),
    });
    const pw = h('input', {
      type: 'password', 'aria-label': 'Password', autocomplete: 'off', value: () => camera()?.password ?? '',
      oninput: (e: Event) => patchCamera({ password: (e.target as HTMLInputElement).value }),
      onkeydown: enter(() => void runCamera()),
    });
    focus(c0.user ? pw : user);
    const c = () => camera()!;
    const cur = () => (camera() ? currentStream(c()) : null);
    const pathField = () =>
      c().manual
        ? h('label', { class: 'field' }, h('span', null, 'Stream path'),
            h('input', {
              type: 'text', 'aria-label': 'Stream path', placeholder: 'e.g. /stream1 (blank: ask the camera again)', value: c().path,
              oninput: (e: Event) => patchCamera({ path: (e.target as HTMLInputElement).value }),
              onkeydown: enter(() => void runCamera()),
            }))
        : null;
    const streamPick = () =>
      c().streams.length > 0 && !c().manual
        ? h('label', { class: 'field' }, h('span', null, 'Stream:'),
            h('select', {
              'aria-label': 'Stream',
              onchange: (e: Event) => {
                const v = (e.target as HTMLSelectElement).value;
                if (v === 'other') patchCamera({ manual: true, path: '' });
                else patchCamera({ chosen: Number(v) });
              },
            },
            c().streams.map((s, i) => h('option', { value: String(i), selected: i === c().chosen }, s.Name)),
            h('option', { value: 'other' }, 'Other path...')))
        : null;
    const mainText = () => {
      if (c().busy) return c().streams.length > 0 || c().manual ? 'Checking...' : 'Asking the camera...';
      if (cur() && !rtspAvail()) return 'Choose a media player...';
      return cur() ? 'Open' : 'Find streams';
    };
    const close = () => camera.set(null);
    return layer('Open camera on ' + view.name, close,
      head('Open camera on ' + view.name, close),
      h('label', { class: 'field' }, h('span', null, 'Camera username'), user),
      h('label', { class: 'field' }, h('span', null, 'Password'), pw),
      () => (c()?.error ? h('div', { class: 'error-line', role: 'alert' }, c().error) : null),
      () => (camera() ? streamPick() : null),
      () => (camera() ? pathField() : null),
      () => {
        const s = cur();
        if (!s) return null;
        const shown = rtspURL(c().host, s, c().user, c().password, false);
        return h('div', { class: 'url-preview' }, h('code', null, shown),
          h('button', {
            class: 'icon-btn small', 'aria-label': 'Copy URL', title: copied() === 'rtsp' ? 'Copied' : 'Copy URL',
            onclick: () => copy('rtsp', rtspURL(c().host, s, c().user, c().password, true)),
          }, icon(copied() === 'rtsp' ? 'check' : 'clipboard')));
      },
      () => (cur() && !rtspAvail()
        ? h('p', { class: 'note' }, 'No media player is set up on this computer to open rtsp://. Choose one, or copy the URL into the player you use.')
        : null),
      h('div', { class: 'modal-actions' },
        h('button', { class: 'btn', onclick: close }, 'Cancel'),
        h('button', { class: 'btn primary', disabled: () => !camera() || c().busy || !c().user.trim(), onclick: () => void runCamera() }, () => (camera() ? mainText() : ''))));
  };

  const choiceLayer = () => {
    const c = choice();
    if (!c) return null;
    const close = () => choice.set(null);
    return layer('Choose an app for ' + c.what, close,
      head('Choose an app for ' + c.what, close),
      h('p', null, 'Nothing on this computer opens ' + c.scheme + ':// links. ' + c.hint),
      c.error ? h('div', { class: 'error-line', role: 'alert' }, c.error) : null,
      h('div', { class: 'modal-actions' },
        h('button', { class: 'btn', onclick: close }, 'Cancel'),
        h('button', { class: 'btn primary', disabled: c.busy, onclick: () => void choose() }, c.busy ? 'Choosing...' : 'Choose app...')));
  };

  const r = () => reachLabels[shownReach(view, reach())];
  return [
    h('div', { class: 'modal-backdrop', onclick: (e: MouseEvent) => e.target === e.currentTarget && on.close() },
      h('div', { class: 'modal device-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': view.name },
        head(view.name, on.close),
        h('div', { class: () => 'reach ' + r().style }, () => icon(r().icon), ' ', () => r().text),
        view.services.length > 0 ? [h('div', { class: 'tiles' }, tiles), () => (error() ? h('div', { class: 'error-line', role: 'alert' }, error()) : null)] : null,
        h('table', { class: 'kv' }, h('tbody', null,
          h('tr', null, h('th', null, 'DNS name'), h('td', { class: 'mono' }, view.dns || '-')),
          h('tr', null, h('th', null, 'Address'), h('td', { class: 'mono' }, view.ip || '-')))),
        h('div', { class: 'modal-actions' },
          h('button', { class: 'btn', disabled: view.provisioning, onclick: () => copy('fqdn', view.dns) }, () => (copied() === 'fqdn' ? 'Copied' : 'Copy name')),
          h('button', { class: 'btn', disabled: view.provisioning, onclick: () => copy('ip', view.ip) }, () => (copied() === 'ip' ? 'Copied' : 'Copy IP'))))),
    () => (cameraShown() ? cameraBody(camera.peek()!) : null),
    userLayer,
    choiceLayer,
  ];
}
