// The WireGuard driver's configuration buffer as the device client reads it: whatever the
// driver hands back, decoding ends in a device or an error, and a decoded device encodes again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "intern/wireguard/driver-layout.h"

using namespace lumarest::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = driver::DecodeDevice(std::span<const std::uint8_t>(data, size), "lwg0");
  if (!d) return 0;
  std::size_t ips = 0;
  for (const auto& p : d->Peers) ips += p.AllowedIPs.size();
  // Every record the decoder accepted was inside the buffer.
  if (driver::kInterfaceSize + d->Peers.size() * driver::kPeerSize + ips * driver::kAllowedIPSize > size) std::abort();
  DeviceChange c;
  c.PrivateKey = d->PrivateKey;
  c.ListenPort = d->ListenPort;
  for (const auto& p : d->Peers) {
    PeerChange pc;
    pc.PublicKey = p.PublicKey;
    pc.Endpoint = p.Endpoint;
    pc.PersistentKeepalive = p.PersistentKeepaliveInterval;
    pc.AllowedIPs = p.AllowedIPs;
    c.Peers.push_back(pc);
  }
  auto again = driver::EncodeChange(c);
  if (!again) std::abort();
  auto back = driver::DecodeDevice(*again, "lwg0");
  if (!back || back->Peers.size() != d->Peers.size() || back->ListenPort != d->ListenPort) std::abort();
  for (std::size_t i = 0; i < d->Peers.size(); ++i)
    if (back->Peers[i].AllowedIPs != d->Peers[i].AllowedIPs || back->Peers[i].Endpoint != d->Peers[i].Endpoint) std::abort();
  return 0;
}
