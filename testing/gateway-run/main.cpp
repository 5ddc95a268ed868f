// lumarest-gateway-run: the packet gateway in the current network namespace, its handles on TUN
// devices (pkf0 forward, pkn1000 return, pkn800 access) into which the host's policy routing
// steers traffic. Prints one JSON line once running; SIGTERM or SIGINT stops it.
//   lumarest-gateway-run --public-ip A.B.C.D --subnet N.N.N.N/P [--acl [--allow IP]...] [--verbose]
// With --acl, overlay packets to this host pass from the --allow addresses and echo requests; all
// else is rejected.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "intern/windivfw/gateway.h"

using namespace lumarest;

int main(int argc, char** argv) {
  windivfw::Config c;
  c.Mode = {true, false};
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--public-ip" && i + 1 < args.size()) c.PublicIP = args[++i];
    else if (a == "--subnet" && i + 1 < args.size()) c.PrivateSubnet = args[++i];
    else if (a == "--acl") c.Mode.EnableACL = true;
    else if (a == "--allow" && i + 1 < args.size()) {
      const std::string ip = args[++i];
      c.ACLRules.push_back({"acl-" + ip, "input", ip, "any", "any", 0, "allow"});
    }
    else if (a == "--verbose") c.Verbose = true;
    else {
      fmt::print(stderr, "usage: lumarest-gateway-run --public-ip IP --subnet CIDR [--acl [--allow IP]...] [--verbose]\n");
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (c.Mode.EnableACL) {
    c.AllowPing = true;
    c.ACLRules.push_back({"drop-all", "input", "any", "any", "any", 0, "reject"});
  }
  windivfw::Deps deps;
  deps.verbose = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
  auto gw = windivfw::Gateway::New(c, deps);
  if (!gw) {
    fmt::print(stderr, "gateway: {}\n", gw.error().Message());
    return 1;
  }
  (*gw)->UpdateNetworkACL(std::nullopt);
  if (auto s = (*gw)->Start(); !s) {
    fmt::print(stderr, "gateway start: {}\n", s.Message());
    return 1;
  }
  fmt::print("{{\"running\":true,\"forward\":\"pkf0\",\"return\":\"pkn1000\",\"access\":\"pkn800\"}}\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*gw)->Stop();
  const auto stats = (*gw)->GetNATStats();
  fmt::print("{{\"stopped\":true,\"total_entries\":{}}}\n", stats.at("total_entries"));
  std::fflush(stdout);
  return 0;
}
