#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/platform/platform.h"
#include "intern/platform/process.h"
#include "intern/wireguard/host-net.h"

namespace lumarest::wireguard {

namespace {

common::Status RunNetsh(const std::vector<std::string>& args) {
  auto r = platform::RunTool(platform::JoinPath(config::Dirs().system32Dir, "netsh.exe"), args, {.combineOutput = true});
  if (!r) return r.error();
  if (r->exitCode != 0) return common::Error(fmt::format("exit status {}", r->exitCode));
  return common::Ok();
}

// Server data reaches netsh's argument list: only an IPv4 literal is accepted as an address.
bool IsIPv4Literal(const std::string& s) {
  auto a = IPAddr::Parse(s);
  return a && a->v4;
}

}  // namespace

common::Result<DotDecimal> ParseCIDRtoDotDecimal(std::string_view network) {
  auto net = IPNet::ParseCIDR(network);
  std::optional<IPAddr> addr;
  if (net) addr = IPAddr::Parse(network.substr(0, network.find('/')));
  if (!net || !addr) {
    common::Error e = net ? common::Error(fmt::format("invalid CIDR address: {}", network), common::ErrorKind::kInvalid)
                          : net.error();
    logging::Tracef("netwk", "cannot parse ip: {}", e.Message());
    return e;
  }
  std::uint8_t m[4] = {};
  for (int i = 0; i < 4; ++i) {
    int bits = std::clamp(net->prefix - i * 8, 0, 8);
    m[i] = static_cast<std::uint8_t>(bits == 0 ? 0 : (0xff << (8 - bits)) & 0xff);
  }
  return DotDecimal{addr->String(), fmt::format("{}.{}.{}.{}", m[0], m[1], m[2], m[3])};
}

common::Result<std::string> IPMaskToCIDR(const std::string& address, const std::string& mask) {
  if (!IPAddr::Parse(address)) return common::Error("invalid IP address: " + address, common::ErrorKind::kInvalid);
  auto m = IPAddr::Parse(mask);
  if (!m || !m->v4) return common::Error("invalid subnet mask: " + mask, common::ErrorKind::kInvalid);
  std::uint32_t bits = std::uint32_t(m->bytes[0]) << 24 | std::uint32_t(m->bytes[1]) << 16 |
                       std::uint32_t(m->bytes[2]) << 8 | m->bytes[3];
  int ones = 0;
  while (ones < 32 && (bits & (0x80000000u >> ones))) ++ones;
  // Anything set after the leading run makes the mask non-contiguous.
  std::uint32_t lead = ones == 0 ? 0 : ~std::uint32_t(0) << (32 - ones);
  if (bits != lead) ones = 0;
  return fmt::format("{}/{}", address, ones);
}

std::string BroadcastAddr(std::string_view network) {
  auto net = IPNet::ParseCIDR(network);
  if (!net || !net->addr.v4) return "";
  IPAddr out = net->addr;
  for (int i = 0; i < 4; ++i) {
    int bits = std::clamp(net->prefix - i * 8, 0, 8);
    out.bytes[i] |= static_cast<std::uint8_t>(~(bits == 0 ? 0 : (0xff << (8 - bits))) & 0xff);
  }
  return out.String();
}

common::Status AddAddress(const std::string& ifname, const std::string& address) {
  if (!IsIPv4Literal(address))
    return common::Error(fmt::format("could not change IP. Permission? invalid address \"{}\"", address),
                         common::ErrorKind::kInvalid);
  auto st = RunNetsh({"interface", "ipv4", "set", "address", "name=" + ifname, "static", address, "255.255.255.255"});
  if (!st) return common::Error("could not change IP. Permission? " + st.Message(), st.error().Kind());
  return common::Ok();
}

common::Status DeleteAddress(const std::string& ifname, const std::string& address) {
  std::string addr = address.substr(0, address.find('/'));
  if (!IsIPv4Literal(addr))
    return common::Error(fmt::format("could not delete IP. Permission? invalid address \"{}\"", addr),
                         common::ErrorKind::kInvalid);
  auto st = RunNetsh({"interface", "ip", "delete", "address", "\"" + ifname + "\"", "addr=" + addr});
  if (!st) return common::Error("could not delete IP. Permission? " + st.Message(), st.error().Kind());
  return common::Ok();
}

}  // namespace lumarest::wireguard
