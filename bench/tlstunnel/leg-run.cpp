// lumarest-leg-run: lumarest-proxy-run with a TLS tunnel beside the proxy, for the benchmark
// that puts real WireGuard over a forced leg (bench/tlstunnel-wireguard.py). One of:
//   --serve PORT                    the endpoint on 0.0.0.0:PORT with the test certificate
//   --leg URL PEER_GUID IP:PORT     a forced leg to URL, dialled at IP:PORT, for PEER_GUID
// then the options of lumarest-proxy-run (--config FILE). Test certificates only: the endpoint
// serves intern/netwk/testdata's, and the leg trusts that test CA alone.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/connproxy/proxy.h"
#include "pkg/connproxy/transform.h"
#include "pkg/tlstunnel/tlstunnel.h"
#include "testing/proxy-run/run-config.h"

namespace {

using namespace lumarest;

std::mutex gErrMu;

std::function<void(const std::string&)> Printer(char level) {
  return [level](const std::string& line) {
    std::lock_guard lock(gErrMu);
    fmt::print(stderr, "[{}] {}\n", level, line);
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int servePort = 0;
  std::string legUrl, legPeer, legAddr;
  if (args.size() >= 2 && args[0] == "--serve") {
    servePort = std::atoi(args[1].c_str());
    args.erase(args.begin(), args.begin() + 2);
  } else if (args.size() >= 4 && args[0] == "--leg") {
    legUrl = args[1], legPeer = args[2], legAddr = args[3];
    args.erase(args.begin(), args.begin() + 4);
  } else {
    fmt::print(stderr, "usage: lumarest-leg-run (--serve PORT | --leg URL PEER_GUID IP:PORT) --config FILE\n");
    return 2;
  }
  auto cfg = proxyrun::ParseArgs(args, proxyrun::ReadTextFile);
  if (!cfg) {
    fmt::print(stderr, "{}\n{}", cfg.error().Message(), proxyrun::kUsage);
    return 2;
  }
  const std::string testdata = LUMAREST_NETWK_TESTDATA;
  ::setenv("SSL_CERT_FILE", (testdata + "/ws-ca.pem").c_str(), 1);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  connproxy::Config pc;
  pc.listenPort = cfg->listenPort;
  pc.wgPort = cfg->wgPort;
  pc.transform = connproxy::NewXORTransform(connproxy::kAgentMaxPad, connproxy::kSharedMaskKey);
  pc.guid = cfg->guid;
  pc.log = Printer('I');
  pc.logDebug = Printer('D');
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
    const int port = (*proxy)->RegisterPeer(p.endpoint, p.cloaked, p.guid, p.name, false);
    if (port == 0) {
      fmt::print(stderr, "register {}: failed\n", p.endpoint);
      (*proxy)->Stop();
      return 1;
    }
    report.peers.push_back({.guid = p.guid, .publicKey = p.publicKey, .endpoint = p.endpoint, .cloaked = p.cloaked,
                            .localPort = port});
  }

  std::stop_source stop;
  std::unique_ptr<tlstunnel::Server> server;
  std::unique_ptr<tlstunnel::Client> client;
  std::jthread worker;
  if (servePort) {
    tlstunnel::ServerConfig sc;
    sc.addr = "0.0.0.0:" + std::to_string(servePort);
    sc.certFile = testdata + "/ws-server.pem";
    sc.keyFile = testdata + "/ws-server.key";
    sc.proxy = *proxy;
    sc.log = Printer('I');
    server = std::make_unique<tlstunnel::Server>(sc);
    if (auto st = server->Listen(); !st.ok()) {
      fmt::print(stderr, "listen: {}\n", st.Message());
      (*proxy)->Stop();
      return 1;
    }
    worker = std::jthread([&] { (void)server->Serve(stop.get_token()); });
  } else {
    tlstunnel::ClientConfig cc;
    cc.url = legUrl;
    cc.nodeID = cfg->guid;
    cc.peerGUID = legPeer;
    cc.proxy = *proxy;
    cc.force = true;
    cc.netDial = [legAddr](const std::string&, const std::string&) -> common::Result<std::vector<std::string>> {
      return std::vector<std::string>{legAddr};
    };
    cc.log = Printer('I');
    client = std::make_unique<tlstunnel::Client>(cc);
    worker = std::jthread([&] { client->Run(stop.get_token()); });
  }
  std::fputs((proxyrun::ReportLine(report) + "\n").c_str(), stdout);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  stop.request_stop();
  worker.join();
  (*proxy)->Stop();
  return 0;
}
