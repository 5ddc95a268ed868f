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
export interface Alert { RemoteName?: string; Event?: number; CreatedAgo?: string; Created?: string | number; [key: string]: any }
export interface AlertsResponse { Alerts: Alert[]; RecentCount: number }
export interface Webhook { URL: string; Types: string; APIKey: string }
export interface AlertSettings { Enabled: boolean; Webhooks: Webhook[] }
export interface Def { Port: number; Proto: string; Label?: string; [key: string]: any }
export interface ServicePorts { Defs: Def[]; Account: number[]; PortalURL: string }
export interface ServiceApp { Scheme: string; Name: string; Path: string; Source: string }
export interface StreamPref { Name: string; Port: number; Path: string }
export interface HostPrefs {
  SSHUser: string; SSHMode: string; FTPUser: string; CameraUser: string;
  StreamPort: number; StreamPath: string; Streams: StreamPref[] | null;
}
export interface ONVIFStream { Name: string; Token: string; Port: number; Path: string; Width: number; Height: number }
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
