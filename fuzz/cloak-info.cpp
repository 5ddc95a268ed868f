// The agent's "Daemon.GetCloakEndpoints" reply as the proxy command reads it. The input's first
// byte picks which parts the reply carries; the rest is split at NUL bytes into the texts of
// "Endpoints", "PeerInfo" and "Cloaked".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/lumarest/screens/fetchers.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mask = data[0];
  std::vector<std::string> parts(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 3) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  parts.resize(3);
  rpcclient::Map reply;
  const char* keys[] = {"Endpoints", "PeerInfo", "Cloaked"};
  for (int i = 0; i < 3; ++i)
    if (mask & (1u << i)) reply[keys[i]] = parts[i];
  if (mask & 8u) reply["ProxyPort"] = static_cast<std::int64_t>(mask) * 1000;
  const screens::CloakInfo info = screens::ParseCloakInfo(reply);
  // A part the reply did not carry is never reported as carried.
  if (info.hasEndpoints && !(mask & 1u)) std::abort();
  if (info.hasPeerInfo && !(mask & 2u)) std::abort();
  if (!info.hasPeerInfo && !info.peerInfo.empty()) std::abort();
  return 0;
}
