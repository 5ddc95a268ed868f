// The page's copy of the agent state and the values pages share.
import { signal } from './signal';
import type { AgentState } from './types';

export function emptyAgentState(): AgentState {
  return {
    Authenticated: false,
    AuthToken: '',
    AppState: {},
    Peers: [],
    PeersStateMap: {},
    Alerts: [],
    Relays: [],
    Config: {},
    Servers: [],
    Version: {},
    Test: '',
  };
}

export const agentState = signal<AgentState>(emptyAgentState());
export const title = signal('Lumarest Network');
export const loginNote = signal('');
export const refreshInterval = signal(2000);

const copied = ['Authenticated', 'AuthToken', 'AppState', 'Peers', 'Config', 'Servers', 'AllTraffic',
  'AllTrafficGateway', 'AllTrafficSupported'] as const;

// Copies the fields the layout keeps from a GetAgentState answer.
export function applyAgentState(s: AgentState | null | undefined): void {
  if (!s || typeof s !== 'object') return;
  const next = { ...agentState.peek() };
  for (const k of copied) if (k in s) (next as Record<string, unknown>)[k] = s[k];
  agentState.set(next);
}

export function patchAgentState(p: Partial<AgentState>): void {
  agentState.set({ ...agentState.peek(), ...p });
}

export const agentRunning = () => agentState().AppState?.agent === 'Running';
export const config = (): Record<string, any> => agentState().Config ?? {};
export const self = (): Record<string, any> => config().Wireguard?.Self ?? {};
