#pragma once
// The agent's persistent configuration, stored as config.json. Every record declares its fields
// once, in its field table: JSON key, omit-empty, secrecy. The JSON codec (json-record.h) and the
// local-RPC codec are driven by those tables; the C++ member names follow the JSON keys.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/fields.h"
#include "intern/common/result.h"
#include "pkg/services/services.h"

namespace lumarest::models {

using common::kNoFlags;
using common::kNullWhenEmpty;
using common::kOmitEmpty;
using common::kReadOnly;
using common::kSecret;

// Times are system-clock points; TimePoint{} is the zero time, written "0001-01-01T00:00:00Z".
using Time = common::TimePoint;

struct ACLEntry {
  std::string ID;
  bool Device = false;
  bool Network = false;

  static constexpr auto Fields() {
    return std::make_tuple(common::Field("id", &ACLEntry::ID), common::Field("device", &ACLEntry::Device),
                           common::Field("network", &ACLEntry::Network));
  }
  bool operator==(const ACLEntry& o) const { return common::FieldsEqual(*this, o); }
};

// An access list. Read from a list of entries or from the legacy comma text; always written as a
// list (null when empty).
struct ACL : std::vector<ACLEntry> {
  using std::vector<ACLEntry>::vector;
  // The legacy comma text (FlattenACL).
  std::string LegacyForm() const;
};

// JSON reading of an ACL: counts a legacy text form, then ParseACLValue.
common::Status DecodeJsonValue(const nlohmann::ordered_json& value, ACL& out);

common::Result<ACL> ParseACLValue(const nlohmann::ordered_json& value);
std::vector<ACLEntry> ParseLegacyACL(std::string_view text);
common::Result<std::vector<ACLEntry>> ParseACLEntries(const nlohmann::ordered_json& list);
std::string FlattenACL(const std::vector<ACLEntry>& entries);
// Takes the process-wide count of legacy ACL texts read since the last call, and resets it.
int ConsumeLegacyACLCount();

struct PeerVDev {
  std::string SecureIP;
  std::string Name;
  std::string Description;
  std::string PreviewPorts;

  static constexpr auto Fields() {
    return std::make_tuple(common::Field("SecureIP", &PeerVDev::SecureIP),
                           common::Field("Name", &PeerVDev::Name, kOmitEmpty),
                           common::Field("Description", &PeerVDev::Description, kOmitEmpty),
                           common::Field("PreviewPorts", &PeerVDev::PreviewPorts, kOmitEmpty));
  }
  bool operator==(const PeerVDev& o) const { return common::FieldsEqual(*this, o); }
};

struct TLSFallback {
  std::string Addr;
  std::string Cert;  // path of the certificate file
  std::string Key;   // path of the key file

  static constexpr auto Fields() {
    return std::make_tuple(common::Field("Addr", &TLSFallback::Addr, kOmitEmpty),
                           common::Field("Cert", &TLSFallback::Cert, kOmitEmpty),
                           common::Field("Key", &TLSFallback::Key, kOmitEmpty));
  }
  bool operator==(const TLSFallback& o) const { return common::FieldsEqual(*this, o); }
};

struct Self {
  std::string NodeID;
  std::string Name;
  std::string Description;
  std::string GUID;
  std::string SecureIP;
  std::string PrivateDNS;
  std::string AllowedIPs;
  std::string PublicKey;
  std::string NodeType;
  bool RelayHost = false;
  bool NetworkGateway = false;
  std::string PersistentKeepalive;
  bool AccessControl = false;
  models::ACL ACL;
  std::string LocalIP;
  std::string LocalEndpoint;
  std::string PublicEndpoint;
  std::string PublicIP;
  std::string Endpoint;
  std::string DiscoveredEndpoint;
  std::string Gateway;
  std::string Version;
  std::string Build;
  std::string LastHandshakeHub;
  std::string LastHandshake;
  std::string Keepalive;
  std::string LocalHTTPPort;
  std::int64_t HostIDPort = 0;
  std::string PreviewPorts;
  std::vector<PeerVDev> VirtualDevices;
  bool Cloak = false;
  std::string TLS;
  bool ProbeEnabled = false;
  std::string Capabilities;
  // Set at run time by the peer proxy; never part of the JSON form.
  int ProxyPort = 0;

  static constexpr auto Fields() {
    return std::make_tuple(
        common::Field("NodeID", &Self::NodeID), common::Field("Name", &Self::Name),
        common::Field("Description", &Self::Description), common::Field("GUID", &Self::GUID),
        common::Field("SecureIP", &Self::SecureIP), common::Field("PrivateDNS", &Self::PrivateDNS),
        common::Field("AllowedIPs", &Self::AllowedIPs), common::Field("PublicKey", &Self::PublicKey),
        common::Field("NodeType", &Self::NodeType), common::Field("RelayHost", &Self::RelayHost),
        common::Field("NetworkGateway", &Self::NetworkGateway),
        common::Field("PersistentKeepalive", &Self::PersistentKeepalive),
        common::Field("AccessControl", &Self::AccessControl), common::Field("ACL", &Self::ACL, kNullWhenEmpty),
        common::Field("LocalIP", &Self::LocalIP), common::Field("LocalEndpoint", &Self::LocalEndpoint),
        common::Field("PublicEndpoint", &Self::PublicEndpoint), common::Field("PublicIP", &Self::PublicIP),
        common::Field("Endpoint", &Self::Endpoint),
        common::Field("DiscoveredEndpoint", &Self::DiscoveredEndpoint, kOmitEmpty),
        common::Field("Gateway", &Self::Gateway), common::Field("Version", &Self::Version),
        common::Field("Build", &Self::Build), common::Field("LastHandshakeHub", &Self::LastHandshakeHub),
        common::Field("LastHandshake", &Self::LastHandshake), common::Field("Keepalive", &Self::Keepalive),
        common::Field("LocalHTTPPort", &Self::LocalHTTPPort, kOmitEmpty),
        common::Field("HostIDPort", &Self::HostIDPort, kOmitEmpty),
        common::Field("PreviewPorts", &Self::PreviewPorts, kOmitEmpty),
        common::Field("VirtualDevices", &Self::VirtualDevices, kNullWhenEmpty),
        common::Field("Cloak", &Self::Cloak, kOmitEmpty), common::Field("TLS", &Self::TLS, kOmitEmpty),
        common::Field("ProbeEnabled", &Self::ProbeEnabled, kOmitEmpty),
        common::Field("Capabilities", &Self::Capabilities, kOmitEmpty));
  }
  bool operator==(const Self& o) const { return common::FieldsEqual(*this, o); }
};

struct Peer {
  std::string NodeID;
  std::string Name;
  std::string Description;
  std::string GUID;
  std::string PrivateDNS;
  std::string PublicKey;
  std::string SecureIP;
  std::string LocalIP;
  std::string LocalEndpoint;
  std::string PublicEndpoint;
  std::string Endpoint;
  std::string AllowedIPs;
  std::string NodeType;
  bool RelayHost = false;
  bool NetworkGateway = false;
  std::string PersistentKeepalive;
  std::string LocalHTTPPort;
  std::int64_t HostIDPort = 0;
  models::ACL ACL;
  Time LastHandshakeHub{};
  Time ConnectedHub{};
  std::string Version;
  std::string Build;
  std::vector<PeerVDev> VirtualDevices;
  bool Cloak = false;
  std::string TLSURL;
  std::string DiscoveredEndpoint;
  std::string Capabilities;
  std::string PreviewPorts;

  static constexpr auto Fields() {
    return std::make_tuple(
        common::Field("NodeID", &Peer::NodeID), common::Field("Name", &Peer::Name),
        common::Field("Description", &Peer::Description), common::Field("GUID", &Peer::GUID),
        common::Field("PrivateDNS", &Peer::PrivateDNS), common::Field("PublicKey", &Peer::PublicKey),
        common::Field("SecureIP", &Peer::SecureIP), common::Field("LocalIP", &Peer::LocalIP),
        common::Field("LocalEndpoint", &Peer::LocalEndpoint), common::Field("PublicEndpoint", &Peer::PublicEndpoint),
        common::Field("Endpoint", &Peer::Endpoint), common::Field("AllowedIPs", &Peer::AllowedIPs),
        common::Field("NodeType", &Peer::NodeType), common::Field("RelayHost", &Peer::RelayHost),
        common::Field("NetworkGateway", &Peer::NetworkGateway),
        common::Field("PersistentKeepalive", &Peer::PersistentKeepalive),
        common::Field("LocalHTTPPort", &Peer::LocalHTTPPort, kOmitEmpty),
        common::Field("HostIDPort", &Peer::HostIDPort, kOmitEmpty), common::Field("ACL", &Peer::ACL, kNullWhenEmpty),
        common::Field("LastHandshakeHub", &Peer::LastHandshakeHub), common::Field("ConnectedHub", &Peer::ConnectedHub),
        common::Field("Version", &Peer::Version), common::Field("Build", &Peer::Build),
        common::Field("VirtualDevices", &Peer::VirtualDevices, kNullWhenEmpty),
        common::Field("Cloak", &Peer::Cloak, kOmitEmpty), common::Field("TLSURL", &Peer::TLSURL, kOmitEmpty),
        common::Field("DiscoveredEndpoint", &Peer::DiscoveredEndpoint, kOmitEmpty),
        common::Field("Capabilities", &Peer::Capabilities, kOmitEmpty),
        common::Field("PreviewPorts", &Peer::PreviewPorts, kOmitEmpty));
  }
  bool operator==(const Peer& o) const { return common::FieldsEqual(*this, o); }

  bool HasCapability(std::string_view word) const;
  // "cloak" listed, or a Version of 1.3.1 or later.
  bool HasCloak() const;
  bool HasProbe() const;
  bool HasTunnelID() const;
  // HubOnline of ConnectedHub.
  bool IsOnline() const;
};

struct Wireguard {
  std::string Name;
  std::string Interface;
  std::string SecureIP;
  std::string LocalIP;
  std::string LocalEndpoint;
  std::string ListenPort;
  std::int64_t MTU = 0;
  std::optional<TLSFallback> TLS;
  std::string PrivateKey;
  std::string PublicKey;
  std::string PrivateDNS;
  std::string PublicDNS;
  std::string Network;
  std::string PublicIP;
  std::optional<models::Self> Self;
  std::vector<Peer> Servers;
  std::vector<Peer> Peers;

  static constexpr auto Fields() {
    return std::make_tuple(
        common::Field("Name", &Wireguard::Name), common::Field("Interface", &Wireguard::Interface),
        common::Field("SecureIP", &Wireguard::SecureIP), common::Field("LocalIP", &Wireguard::LocalIP),
        common::Field("LocalEndpoint", &Wireguard::LocalEndpoint), common::Field("ListenPort", &Wireguard::ListenPort),
        common::Field("MTU", &Wireguard::MTU, kOmitEmpty), common::Field("TLS", &Wireguard::TLS, kOmitEmpty),
        common::Field("PrivateKey", &Wireguard::PrivateKey, kSecret), common::Field("PublicKey", &Wireguard::PublicKey),
        common::Field("PrivateDNS", &Wireguard::PrivateDNS), common::Field("PublicDNS", &Wireguard::PublicDNS),
        common::Field("Network", &Wireguard::Network), common::Field("PublicIP", &Wireguard::PublicIP),
        common::Field("Self", &Wireguard::Self), common::Field("Servers", &Wireguard::Servers, kNullWhenEmpty),
        common::Field("Peers", &Wireguard::Peers, kNullWhenEmpty));
  }
  bool operator==(const Wireguard& o) const { return common::FieldsEqual(*this, o); }
};

struct Route {
  std::string Dest;
  std::string Gateway;
  std::vector<std::string> ResolvedIPs;
  std::int64_t ResolvedAt = 0;
  bool Enabled = false;
  bool SystemRouteAdded = false;
  std::string GatewayIP;
  std::map<std::string, std::int64_t> Seen;

  static constexpr auto Fields() {
    return std::make_tuple(common::Field("dest", &Route::Dest), common::Field("gateway", &Route::Gateway),
                           common::Field("resolved_ips", &Route::ResolvedIPs, kNullWhenEmpty),
                           common::Field("resolved_at", &Route::ResolvedAt), common::Field("enabled", &Route::Enabled),
                           common::Field("system_route_added", &Route::SystemRouteAdded),
                           common::Field("gateway_ip", &Route::GatewayIP),
                           common::Field("seen", &Route::Seen, kOmitEmpty));
  }
  bool operator==(const Route& o) const { return common::FieldsEqual(*this, o); }

  // Enabled and not capturing this host's own network; the all-traffic route also not paused.
  bool Active() const;
};

inline constexpr std::string_view kAllTrafficDest = "0.0.0.0/0";

struct Routes {
  bool Enabled = false;
  std::string Gateway;
  std::vector<Route> List;

  static constexpr auto Fields() {
    return std::make_tuple(common::Field("enabled", &Routes::Enabled), common::Field("gateway", &Routes::Gateway),
                           common::Field("routes", &Routes::List));
  }
  bool operator==(const Routes& o) const { return common::FieldsEqual(*this, o); }

  // The resolved addresses route i may claim: those no earlier active route holds. i < List.size().
  std::vector<std::string> OwnedIPs(std::size_t i) const;
};

struct Webhook {
  std::string URL;
  std::string NodeTypes;
  std::string APIKey;

  static constexpr auto Fields() {
    return std::make_tuple(common::Field("URL", &Webhook::URL), common::Field("Types", &Webhook::NodeTypes),
                           common::Field("APIKey", &Webhook::APIKey, kSecret));
  }
  bool operator==(const Webhook& o) const { return common::FieldsEqual(*this, o); }
};

struct Alerts {
  bool Enabled = false;
  std::vector<Webhook> Webhooks;
  // The single-webhook keys of older files: read, folded into Webhooks, never written.
  std::string LegacyURL;
  std::string LegacyAPIKey;
  std::string LegacyTypes;

  static constexpr auto Fields() {
    return std::make_tuple(common::Field("Enabled", &Alerts::Enabled),
                           common::Field("Webhooks", &Alerts::Webhooks, kNullWhenEmpty),
                           common::Field("URL", &Alerts::LegacyURL, kReadOnly),
                           common::Field("APIKey", &Alerts::LegacyAPIKey, kReadOnly | kSecret),
                           common::Field("Types", &Alerts::LegacyTypes, kReadOnly));
  }
  bool operator==(const Alerts& o) const { return common::FieldsEqual(*this, o); }

  // Called by the decoders after the keys are read: folds the legacy keys into Webhooks.
  void AfterDecode();
};

struct Credentials {
  std::string Username;
  std::string Password;

  static constexpr auto Fields() {
    return std::make_tuple(common::Field("Username", &Credentials::Username),
                           common::Field("Password", &Credentials::Password, kSecret));
  }
  bool operator==(const Credentials& o) const { return common::FieldsEqual(*this, o); }
};

struct Config {
  std::string NodeID;
  std::string NodeName;
  std::string InviteName;
  std::string Username;
  std::string AuthToken;
  bool Authenticated = false;
  std::string LogoutReason;
  std::string LoginNote;
  bool LoginNewDevice = false;
  bool LoginPending = false;
  bool GUIDStored = false;
  std::string AccountID;
  std::vector<services::Def> PortDefs;
  std::string GUID;
  std::string ConfigServer;
  std::string PortalServer;
  std::string SignalHub;
  std::string UpgradeChannel;
  bool AutoStart = false;
  std::int64_t SyncInterval = 0;
  double SyncOffset = 0;
  std::string LogLevel;
  std::vector<std::string> LogAreas;
  std::string Version;
  std::string Build;
  std::string Updated;
  bool LegacyFirewall = false;
  bool LegacyWireGuard = false;
  bool AccessControl = false;
  models::Routes Routes;
  models::Alerts Alerts;
  models::Wireguard Wireguard;
  std::string UpgradeBuild;
  std::string UpgradeVersion;
  bool UpgradeAvailable = false;

  static constexpr auto Fields() {
    return std::make_tuple(
        common::Field("NodeID", &Config::NodeID), common::Field("NodeName", &Config::NodeName),
        common::Field("InviteName", &Config::InviteName, kOmitEmpty), common::Field("Username", &Config::Username),
        common::Field("AuthToken", &Config::AuthToken, kSecret), common::Field("Authenticated", &Config::Authenticated),
        common::Field("LogoutReason", &Config::LogoutReason, kOmitEmpty),
        common::Field("LoginNote", &Config::LoginNote, kOmitEmpty),
        common::Field("LoginNewDevice", &Config::LoginNewDevice, kOmitEmpty),
        common::Field("LoginPending", &Config::LoginPending, kOmitEmpty),
        common::Field("GUIDStored", &Config::GUIDStored, kOmitEmpty), common::Field("AccountID", &Config::AccountID),
        common::Field("PortDefs", &Config::PortDefs, kOmitEmpty), common::Field("GUID", &Config::GUID),
        common::Field("ConfigServer", &Config::ConfigServer), common::Field("PortalServer", &Config::PortalServer),
        common::Field("SignalHub", &Config::SignalHub),
        common::Field("UpgradeChannel", &Config::UpgradeChannel, kOmitEmpty),
        common::Field("AutoStart", &Config::AutoStart), common::Field("SyncInterval", &Config::SyncInterval),
        common::Field("SyncOffset", &Config::SyncOffset, kOmitEmpty), common::Field("LogLevel", &Config::LogLevel),
        common::Field("LogAreas", &Config::LogAreas, kNullWhenEmpty), common::Field("Version", &Config::Version),
        common::Field("Build", &Config::Build), common::Field("Updated", &Config::Updated),
        common::Field("LegacyFirewall", &Config::LegacyFirewall),
        common::Field("LegacyWireGuard", &Config::LegacyWireGuard),
        common::Field("AccessControl", &Config::AccessControl), common::Field("Routes", &Config::Routes),
        common::Field("Alerts", &Config::Alerts), common::Field("Wireguard", &Config::Wireguard),
        common::Field("UpgradeBuild", &Config::UpgradeBuild), common::Field("UpgradeVersion", &Config::UpgradeVersion),
        common::Field("UpgradeAvailable", &Config::UpgradeAvailable));
  }
  bool operator==(const Config& o) const { return common::FieldsEqual(*this, o); }

  // LegacyFirewall on an edge-node build.
  bool UsesIPTables() const;
  // The first enabled route to 0.0.0.0/0 while routing is on.
  std::optional<Route> AllTrafficRoute() const;
  bool AllTrafficActive() const;
  // The overlay address of the all-traffic gateway when it offers DNS; empty otherwise.
  std::vector<std::string> AllTrafficDNSServers() const;
};

// The defaults of a new install, with a fresh key pair and device identifier.
Config NewConfig();

// config.json text: two-space indent, no final line feed.
std::string EncodeConfig(const Config& cfg);
// Fills cfg in place from the text; absent keys keep their values. On failure cfg may hold part
// of the text.
common::Status DecodeConfig(std::string_view text, Config& cfg);

inline constexpr int kMinTunnelMTU = 1280;
inline constexpr int kMaxTunnelMTU = 1420;
// "default"/"auto" give 0; 1280..1420 give themselves.
common::Result<int> ParseTunnelMTU(std::string_view text);
int EffectiveTunnelMTU(std::int64_t mtu);

// Clears undialable Endpoint and DiscoveredEndpoint fields; returns how many were cleared.
int SanitizePeerEndpoints(std::vector<Peer>& peers);
bool IsUndialableEndpoint(std::string_view endpoint);

// The valid port definitions of a value of any kind; empty when none.
std::vector<services::Def> ParsePortDefs(const nlohmann::ordered_json& value);

// Route tests' view of this host.
void SetLocalIP(std::string_view address);
// Tests and start-up: the source of the local addresses routes are tested against (nullptr
// restores the default: the address from SetLocalIP, if any).
void SetLocalIPsFunc(std::function<std::vector<std::string>()> fn);
std::vector<std::string> LocalIPs();

// "home", "paused" or "".
std::string AllTrafficPause();
void SetAllTrafficHome(bool home);
void SetAllTrafficPausedUntil(Time until);
Time AllTrafficPausedUntil();

}  // namespace lumarest::models
