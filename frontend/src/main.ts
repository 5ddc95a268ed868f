import '@fontsource/inter/latin-300.css';
import '@fontsource/inter/latin-400.css';
import '@fontsource/inter/latin-500.css';
import '@fontsource/inter/latin-700.css';
import '@fontsource/jetbrains-mono/latin-400.css';
import '@fontsource/jetbrains-mono/latin-500.css';
import './styles/app.css';
import { startRouter, type Page, type Route } from './lib/router';
import { layout } from './pages/layout';
import { placeholderPage } from './pages/placeholder';
import { visibilityManager } from './lib/visibility-manager';
import { Ready } from './lib/bridge';

const lazy = (f: () => Promise<{ default: Page }>) => () => f().then((m) => m.default);
const stub = (t: string) => () => Promise.resolve(placeholderPage(t));

const routes: Record<string, Route> = {
  '/login': { page: lazy(() => import('./pages/login')), guarded: false },
  '/about': { page: lazy(() => import('./pages/about')), guarded: true },
  '/settings': { page: lazy(() => import('./pages/settings')), guarded: true },
  '/logs': { page: lazy(() => import('./pages/logs')), guarded: true },
  '/alerts': { page: stub('Lumarest Alerts'), guarded: true },
  '/alerts-webhook': { page: stub('Webhook Alerts'), guarded: true },
  '/apps': { page: stub('Default Apps'), guarded: false },
  '/status': { page: stub('Lumarest Network'), guarded: true },
  '/devices': { page: lazy(() => import('./pages/devices')), guarded: true },
  '/scan': { page: lazy(() => import('./pages/scan')), guarded: true },
  '/gateways': { page: lazy(() => import('./pages/gateways')), guarded: true },
  '/access': { page: lazy(() => import('./pages/access')), guarded: true },
};

const outlet = document.createElement('div');
outlet.className = 'outlet';
document.getElementById('app')!.append(layout(outlet));
visibilityManager();
startRouter(routes, outlet);
Ready();
