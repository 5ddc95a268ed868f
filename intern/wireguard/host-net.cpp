#include <fmt/format.h>

#include "intern/config/paths.h"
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
