#include "intern/wireguard/config-file.h"

#include <fmt/format.h>

#include "intern/atomic/atomic.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"

namespace lumarest::wireguard {

namespace {

constexpr std::string_view kArea = "wireguard";

// A value that would end its line, start a comment section or pose as another key.
common::Status CheckValue(std::string_view what, std::string_view value, bool allowEquals) {
  for (char c : value) {
    if (c == '\n' || c == '\r' || c == '\0' || (!allowEquals && c == '='))
      return common::Error(fmt::format("invalid {} for WireGuard config", what), common::ErrorKind::kInvalid);
  }
  return common::Ok();
}

// Base64 keys end in "=" padding; an "=" anywhere else does not belong in a key.
common::Status CheckKey(std::string_view what, std::string_view value) {
  auto body = value.substr(0, value.find_last_not_of('=') + 1);
  if (auto st = CheckValue(what, value, true); !st) return st;
  return CheckValue(what, body, false);
}

}  // namespace

int EffectiveTunnelMTU(std::int64_t mtu) {
  if (mtu >= models::kMinTunnelMTU && mtu <= models::kMaxTunnelMTU) return static_cast<int>(mtu);
  return models::kMinTunnelMTU;
}

void logTunnelMTU(int mtu) {
  if (mtu == models::kMinTunnelMTU) {
    logging::Infof(kArea, "tunnel MTU {}", mtu);
  } else {
    logging::Infof(kArea, "tunnel MTU {} (config)", mtu);
  }
}

common::Result<std::string> RenderWGConfig(const models::Config& cfg) {
  const auto& wg = cfg.Wireguard;
  std::string text = "[Interface]  # " + cfg.NodeName + "\n";
  text += "PrivateKey = " + wg.PrivateKey + "\n";
  if (!wg.ListenPort.empty()) text += "ListenPort = " + wg.ListenPort + "\n";
  int mtu = EffectiveTunnelMTU(wg.MTU);
  logTunnelMTU(mtu);
  text += fmt::format("MTU = {}\n", mtu);
  text += "\n";
  if (wg.Servers.empty()) {
    logging::Warn(kArea, "No server config available for WG config file");
    return common::Error("no server configuration available", common::ErrorKind::kNotExist);
  }
  const auto& hub = wg.Servers.front();
  // Names sit in comments, where only a line break could do harm.
  for (auto st : {CheckValue("node name", cfg.NodeName, true), CheckKey("private key", wg.PrivateKey),
                  CheckValue("listen port", wg.ListenPort, false), CheckValue("hub name", hub.Name, true),
                  CheckKey("hub public key", hub.PublicKey), CheckValue("hub allowed IPs", hub.AllowedIPs, false),
                  CheckValue("hub endpoint", hub.Endpoint, false)}) {
    if (!st) return st.error();
  }
  text += "[Peer]  # Hub: " + hub.Name + "\n";
  text += "PublicKey = " + hub.PublicKey + "\n";
  text += "AllowedIPs = " + hub.AllowedIPs + "\n";
  text += "Endpoint = " + hub.Endpoint + "\n";
  text += "PersistentKeepalive = 25\n";
  return text;
}

common::Status buildWGConfigFileWindows(const models::Config& cfg) {
  auto text = RenderWGConfig(cfg);
  if (!text) return text.error();
  const std::string& path = config::Dirs().wgConfigFile;
  // The file holds the private key: a new file, the administrators' alone from its creation, takes
  // the old one's place whole, whatever access an earlier file had.
  if (auto st = atomic::WriteFile(path, *text, 0600); !st) {
    logging::Errorf(kArea, "Failed to write {}: {}", path, st.Message());
    return st;
  }
  logging::Debugf(kArea, "Wrote WireGuard config to {}", path);
  return common::Ok();
}

}  // namespace lumarest::wireguard
