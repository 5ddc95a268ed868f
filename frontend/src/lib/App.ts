// Generated from bindings.json by scripts/gen-bindings.mjs: edit that file, then `npm run gen`.
import { call } from './bridge';
import type * as T from './types';

export function AddRoute(dest: string, gateway: string): Promise<T.RouteResult> {
  return call("AddRoute", dest, gateway) as Promise<T.RouteResult>;
}
export function AddVDev(targetIP: string, name: string, description: string, mac: string): Promise<T.VDevAddResult> {
  return call("AddVDev", targetIP, name, description, mac) as Promise<T.VDevAddResult>;
}
export function AppRpcServer(pipe: string, ctx: unknown): Promise<void> {
  return call("AppRpcServer", pipe, ctx) as Promise<void>;
}
export function CameraPassword(...args: unknown[]): Promise<any> {
  return call("CameraPassword", ...args) as Promise<any>;
}
export function CheckAuthentication(): Promise<boolean> {
  return call("CheckAuthentication") as Promise<boolean>;
}
export function CheckPeerAlive(secureIP: string): Promise<boolean> {
  return call("CheckPeerAlive", secureIP) as Promise<boolean>;
}
export function ChooseApp(...args: unknown[]): Promise<any> {
  return call("ChooseApp", ...args) as Promise<any>;
}
export function ClearAlerts(): Promise<boolean> {
  return call("ClearAlerts") as Promise<boolean>;
}
export function ClearLogBuffer(): Promise<void> {
  return call("ClearLogBuffer") as Promise<void>;
}
export function Config(): Promise<string> {
  return call("Config") as Promise<string>;
}
export function ConfigChanged(args: unknown, reply: unknown): Promise<void> {
  return call("ConfigChanged", args, reply) as Promise<void>;
}
export function ForgetCameraPassword(...args: unknown[]): Promise<any> {
  return call("ForgetCameraPassword", ...args) as Promise<any>;
}
export function GetAgentState(): Promise<T.AgentState> {
  return call("GetAgentState") as Promise<T.AgentState>;
}
export function GetAlerts(): Promise<T.AlertsResponse> {
  return call("GetAlerts") as Promise<T.AlertsResponse>;
}
export function GetAuthToken(): Promise<string> {
  return call("GetAuthToken") as Promise<string>;
}
export function GetCachedPeerStates(): Promise<Record<string, any>> {
  return call("GetCachedPeerStates") as Promise<Record<string, any>>;
}
export function GetConfig(): Promise<any> {
  return call("GetConfig") as Promise<any>;
}
export function GetHostPrefs(...args: unknown[]): Promise<any> {
  return call("GetHostPrefs", ...args) as Promise<any>;
}
export function GetLocalVDevs(): Promise<T.LocalVDev[]> {
  return call("GetLocalVDevs") as Promise<T.LocalVDev[]>;
}
export function GetLogLevel(): Promise<string> {
  return call("GetLogLevel") as Promise<string>;
}
export function GetPeerLastContact(publicKey: string): Promise<any> {
  return call("GetPeerLastContact", publicKey) as Promise<any>;
}
export function GetPeersList(): Promise<any[]> {
  return call("GetPeersList") as Promise<any[]>;
}
export function GetPeersStateMap(): Promise<Record<string, any>> {
  return call("GetPeersStateMap") as Promise<Record<string, any>>;
}
export function GetRoutes(): Promise<Record<string, any>> {
  return call("GetRoutes") as Promise<Record<string, any>>;
}
export function GetServiceApps(...args: unknown[]): Promise<any> {
  return call("GetServiceApps", ...args) as Promise<any>;
}
export function GetServicePorts(...args: unknown[]): Promise<any> {
  return call("GetServicePorts", ...args) as Promise<any>;
}
export function GetVersionInfo(): Promise<T.VersionInfo> {
  return call("GetVersionInfo") as Promise<T.VersionInfo>;
}
export function GoAction(verb: string): Promise<string> {
  return call("GoAction", verb) as Promise<string>;
}
export function GoLogin(credentials: T.Credentials): Promise<T.LoginResult> {
  return call("GoLogin", credentials) as Promise<T.LoginResult>;
}
export function GoLogout(): Promise<boolean> {
  return call("GoLogout") as Promise<boolean>;
}
export function IsAgentAlive(): Promise<boolean> {
  return call("IsAgentAlive") as Promise<boolean>;
}
export function IsAuthenticated(): Promise<boolean> {
  return call("IsAuthenticated") as Promise<boolean>;
}
export function IsWindowVisible(): Promise<boolean> {
  return call("IsWindowVisible") as Promise<boolean>;
}
export function LaunchFTP(...args: unknown[]): Promise<any> {
  return call("LaunchFTP", ...args) as Promise<any>;
}
export function LaunchRTSP(...args: unknown[]): Promise<any> {
  return call("LaunchRTSP", ...args) as Promise<any>;
}
export function LaunchSFTP(...args: unknown[]): Promise<any> {
  return call("LaunchSFTP", ...args) as Promise<any>;
}
export function LaunchSSH(...args: unknown[]): Promise<any> {
  return call("LaunchSSH", ...args) as Promise<any>;
}
export function LaunchService(...args: unknown[]): Promise<any> {
  return call("LaunchService", ...args) as Promise<any>;
}
export function LoadLog(): Promise<string[]> {
  return call("LoadLog") as Promise<string[]>;
}
export function LogSource(): Promise<string> {
  return call("LogSource") as Promise<string>;
}
export function ONVIFStreams(...args: unknown[]): Promise<any> {
  return call("ONVIFStreams", ...args) as Promise<any>;
}
export function OnVisibilityChange(visible: boolean): Promise<void> {
  return call("OnVisibilityChange", visible) as Promise<void>;
}
export function OpenPorts(...args: unknown[]): Promise<any> {
  return call("OpenPorts", ...args) as Promise<any>;
}
export function OpenWindow(args: unknown, reply: unknown): Promise<void> {
  return call("OpenWindow", args, reply) as Promise<void>;
}
export function PauseAllTraffic(): Promise<void> {
  return call("PauseAllTraffic") as Promise<void>;
}
export function PollAgentState(): Promise<any> {
  return call("PollAgentState") as Promise<any>;
}
export function PullAgentState(): Promise<any> {
  return call("PullAgentState") as Promise<any>;
}
export function Quit(): Promise<void> {
  return call("Quit") as Promise<void>;
}
export function RDPAvailable(...args: unknown[]): Promise<any> {
  return call("RDPAvailable", ...args) as Promise<any>;
}
export function RTSPAvailable(...args: unknown[]): Promise<any> {
  return call("RTSPAvailable", ...args) as Promise<any>;
}
export function RTSPCheck(...args: unknown[]): Promise<any> {
  return call("RTSPCheck", ...args) as Promise<any>;
}
export function RemoveRoute(dest: string): Promise<T.RouteResult> {
  return call("RemoveRoute", dest) as Promise<T.RouteResult>;
}
export function RemoveVDev(name: string): Promise<void> {
  return call("RemoveVDev", name) as Promise<void>;
}
export function ResetChosenApp(...args: unknown[]): Promise<any> {
  return call("ResetChosenApp", ...args) as Promise<any>;
}
export function RunDoctor(): Promise<string> {
  return call("RunDoctor") as Promise<string>;
}
export function SFTPAvailable(...args: unknown[]): Promise<any> {
  return call("SFTPAvailable", ...args) as Promise<any>;
}
export function ScanNetwork(subnet: string): Promise<T.ScanNetworkResult> {
  return call("ScanNetwork", subnet) as Promise<T.ScanNetworkResult>;
}
export function SetACL(acl: unknown): Promise<void> {
  return call("SetACL", acl) as Promise<void>;
}
export function SetAccessControl(enabled: boolean): Promise<void> {
  return call("SetAccessControl", enabled) as Promise<void>;
}
export function SetAuthentication(authenticated: boolean, token: string): Promise<void> {
  return call("SetAuthentication", authenticated, token) as Promise<void>;
}
export function SetConfigServer(server: string): Promise<T.ConfigServerResult> {
  return call("SetConfigServer", server) as Promise<T.ConfigServerResult>;
}
export function SetDefaultGateway(gateway: string): Promise<void> {
  return call("SetDefaultGateway", gateway) as Promise<void>;
}
export function SetGateway(on: boolean): Promise<T.RouteResult> {
  return call("SetGateway", on) as Promise<T.RouteResult>;
}
export function SetHostPrefs(...args: unknown[]): Promise<any> {
  return call("SetHostPrefs", ...args) as Promise<any>;
}
export function SetLogLevel(level: string): Promise<string> {
  return call("SetLogLevel", level) as Promise<string>;
}
export function SetRouteGateway(dest: string, gateway: string): Promise<T.RouteResult> {
  return call("SetRouteGateway", dest, gateway) as Promise<T.RouteResult>;
}
export function SetUpgradeChannel(channel: string): Promise<void> {
  return call("SetUpgradeChannel", channel) as Promise<void>;
}
export function ShowWindow(): Promise<void> {
  return call("ShowWindow") as Promise<void>;
}
export function StartEventPolling(): Promise<void> {
  return call("StartEventPolling") as Promise<void>;
}
export function StartUpgrade(): Promise<void> {
  return call("StartUpgrade") as Promise<void>;
}
export function StopEventPolling(): Promise<void> {
  return call("StopEventPolling") as Promise<void>;
}
export function ToggleWindow(): Promise<void> {
  return call("ToggleWindow") as Promise<void>;
}
export function UpdateAlerts(alerts: Record<string, unknown>): Promise<void> {
  return call("UpdateAlerts", alerts) as Promise<void>;
}
export function UpdateRedirects(form: T.RedirFormData): Promise<void> {
  return call("UpdateRedirects", form) as Promise<void>;
}
export function UpdateRoutes(routes: Record<string, unknown>): Promise<void> {
  return call("UpdateRoutes", routes) as Promise<void>;
}
export function UpdateVDev(oldName: string, targetIP: string, name: string, description: string, mac: string): Promise<T.VDevAddResult> {
  return call("UpdateVDev", oldName, targetIP, name, description, mac) as Promise<T.VDevAddResult>;
}
export function VDevPublishHoldMs(): Promise<number> {
  return call("VDevPublishHoldMs") as Promise<number>;
}
export function VNCAvailable(...args: unknown[]): Promise<any> {
  return call("VNCAvailable", ...args) as Promise<any>;
}
