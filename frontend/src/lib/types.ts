// Records that the bound operations hand to and from the page.
export interface RouteResult { Success: boolean; Error: string; ErrorCode: string }
export interface VDevAddResult {
  Success: boolean; Name: string; SecureIP: string; FQDN: string; MAC: string;
  Error: string; ErrorCode: string; Warning: string;
}
export interface LocalVDev {
  SecureIP: string; TargetIP: string; Name: string; Description: string; MAC: string;
  PreviewPorts: string; CreatedAt: string; NotResponding: boolean;
}
export interface DiscoveredDevice { IP: string; MAC: string; Vendor: string; Hostname: string; IsOnvif: boolean }
export interface ScanNetworkResult {
  Success: boolean; Devices: DiscoveredDevice[]; Count: number; Subnet: string; Error: string;
}
export interface ConfigServerResult { ConfigServer: string; Error: string }
export interface VersionInfo { Version: string; Build: string }
export interface AlertsResponse { Alerts: any[]; RecentCount: number }
export interface RedirFormData { RedirActive: boolean; RelayHost: string; RedirTargetNames: string }
export interface Credentials { Username: string; Password: string }
export interface LoginResult { Authenticated: boolean; Error: string; Note?: string }
export interface AgentState {
  Authenticated?: boolean;
  AuthToken?: string;
  AppState?: Record<string, any>;
  Peers?: any[];
  Config?: Record<string, any>;
  Servers?: any[];
  AllTraffic?: string;
  AllTrafficGateway?: string;
  AllTrafficSupported?: boolean;
  [key: string]: any;
}
