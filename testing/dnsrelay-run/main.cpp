// lumarest-dnsrelay-run: the agent's DNS relay on one address of the current network namespace,
// for the e2e test. Prints one JSON line once asked to run; SIGTERM or SIGINT stops it.
//   lumarest-dnsrelay-run --address IP --upstream HOST:PORT [--allow IP]... --log FILE
// Only the --allow addresses are answered.
#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "intern/dnsrelay/dnsrelay.h"
#include "intern/logging/logging.h"

using namespace lumarest;

namespace {
int Usage() {
  fmt::print(stderr, "usage: lumarest-dnsrelay-run --address IP --upstream HOST:PORT [--allow IP]... --log FILE\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string address, upstream, logFile;
  std::set<std::string> allowed;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--address" && i + 1 < args.size()) address = args[++i];
    else if (a == "--upstream" && i + 1 < args.size()) upstream = args[++i];
    else if (a == "--allow" && i + 1 < args.size()) allowed.insert(args[++i]);
    else if (a == "--log" && i + 1 < args.size()) logFile = args[++i];
    else return Usage();
  }
  if (address.empty() || upstream.empty() || logFile.empty()) return Usage();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  logging::EnableLogging(logFile, logging::kDebug, {.toConsole = false});
  logging::UpdateSettings("debug", {"dns"});
  dnsrelay::Options o;
  o.Upstreams = [upstream] { return std::vector<std::string>{upstream}; };
  o.Allowed = [allowed](const std::string& client) { return allowed.count(client) > 0; };
  dnsrelay::SetOptions(o);
  dnsrelay::Ensure(address, true);
  fmt::print("{{\"running\":{}}}\n", dnsrelay::Running() ? "true" : "false");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  dnsrelay::Ensure(address, false);
  logging::DisableLogging();
  return 0;
}
