// lumarest-proxy-run: one UDP proxy in the current network namespace, for tests and benchmarks
// that put real WireGuard behind it. See kUsage.
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/connproxy/proxy.h"
#include "pkg/connproxy/transform.h"
#include "testing/proxy-run/run-config.h"

namespace {

using namespace lumarest;

std::mutex gErrMu;

connproxy::LogFunc Printer(char level) {
  return [level](const std::string& line) {
    std::lock_guard lock(gErrMu);
    fmt::print(stderr, "[{}] {}\n", level, line);
  };
}

}  // namespace

int main(int argc, char** argv) {
  auto cfg = proxyrun::ParseArgs(std::vector<std::string>(argv + 1, argv + argc), proxyrun::ReadTextFile);
  if (!cfg) {
    fmt::print(stderr, "{}\n{}", cfg.error().Message(), proxyrun::kUsage);
    return 2;
  }

  // Every thread the proxy starts inherits this mask, so the signals reach only sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  connproxy::Config pc;
  pc.listenPort = cfg->listenPort;
  pc.wgPort = cfg->wgPort;
  // The agent's own transform: both ends of a cloaked path must derive the same mask.
  pc.transform = connproxy::NewXORTransform(connproxy::kAgentMaxPad, connproxy::kSharedMaskKey);
  pc.guid = cfg->guid;
  pc.log = Printer('I');
  pc.logDebug = Printer('D');
  if (cfg->trace) pc.logTrace = Printer('T');
  auto proxy = connproxy::NewProxy(pc);
  if (!proxy) {
    fmt::print(stderr, "proxy: {}\n", proxy.error().Message());
    return 1;
  }
  if (auto st = (*proxy)->Start(); !st.ok()) {
    fmt::print(stderr, "proxy start: {}\n", st.Message());
    return 1;
  }

  proxyrun::RunReport report;
  report.listenPort = (*proxy)->Addr() ? (*proxy)->Addr()->port : 0;
  report.wgPort = cfg->wgPort;
  for (const auto& p : cfg->peers) {
    int port = (*proxy)->RegisterPeer(p.endpoint, p.cloaked, p.guid, p.name, false);
    if (port == 0) {
      fmt::print(stderr, "register {}: failed\n", p.endpoint);
      (*proxy)->Stop();
      return 1;
    }
    report.peers.push_back({.guid = p.guid, .publicKey = p.publicKey, .endpoint = p.endpoint, .cloaked = p.cloaked,
                            .localPort = port});
  }
  std::fputs((proxyrun::ReportLine(report) + "\n").c_str(), stdout);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*proxy)->Stop();
  return 0;
}
