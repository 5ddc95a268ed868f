#include "cmd/lumarest/daemon/methods/methods-device.h"

#include <mutex>
#include <shared_mutex>

#include "intern/wireguard/device-ops.h"
#include "intern/wireguard/peer-cache.h"

namespace lumarest::daemonmethods {

std::string DeviceKind() {
#ifdef _WIN32
  return "Windows kernel";
#else
  return "userspace";  // wireguard-go's control socket
#endif
}

namespace {

client::DevicePeer ViewWithKey(const wireguard::DevicePeer& p, std::string publicKey) {
  client::DevicePeer v;
  v.PublicKey = std::move(publicKey);
  v.Endpoint = p.Endpoint ? p.Endpoint->String() : std::string();
  v.PersistentKeepaliveInterval = std::chrono::nanoseconds(p.PersistentKeepaliveInterval).count();
  v.LastHandshakeTime = p.LastHandshakeTime;
  v.ReceiveBytes = p.ReceiveBytes;
  v.TransmitBytes = p.TransmitBytes;
  v.AllowedIPs.reserve(p.AllowedIPs.size());
  for (const auto& n : p.AllowedIPs) v.AllowedIPs.push_back(n.String());
  v.ProtocolVersion = p.ProtocolVersion;
  return v;
}

}  // namespace

client::DevicePeer PeerView(const wireguard::DevicePeer& p) { return ViewWithKey(p, wireguard::KeyString(p.PublicKey)); }

common::Result<wireguard::Device> ReadDevice(const std::string& name) {
  std::shared_lock lock(wireguard::wgDeviceLock);
  return wireguard::OpenDeviceClient()->GetDevice(name);
}

common::Result<std::vector<wireguard::Device>> ListDevices() {
  std::shared_lock lock(wireguard::wgDeviceLock);
  auto client = wireguard::OpenDeviceClient();
  auto names = client->Devices();
  if (!names) return names.error();
  std::vector<wireguard::Device> out;
  for (const auto& name : *names) {
    auto d = client->GetDevice(name);
    if (d) {
      out.push_back(std::move(*d));
    } else if (d.error().Kind() != common::ErrorKind::kNotExist) {
      return d.error();
    }
  }
  return out;
}

client::DevicePeers CachedDevicePeers() { return DevicePeerViews(wireguard::GetWgPeersCache()); }

client::DevicePeers DevicePeerViews(const std::map<std::string, wireguard::DevicePeer>& wg) {
  client::DevicePeers out;
  // The cache's keys are the peers' keys as text already.
  for (const auto& [key, peer] : wg) out.emplace_hint(out.end(), key, ViewWithKey(peer, key));
  return out;
}

}  // namespace lumarest::daemonmethods
