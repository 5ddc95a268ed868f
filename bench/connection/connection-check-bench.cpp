// One sync's connection check over a network of peers whose tests answer at once: what the check
// itself costs (sorting, the worker pool, the state updates under the store's lock, the relay-host
// choice). Arg 0 is the number of peers. Run pinned to one core (taskset -c 0) for the single-core figure.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "cmd/lumarest/daemon/connection/connection-check.h"
#include "cmd/lumarest/daemon/connection/orchestrator.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/platform/platform.h"

namespace lumarest {
namespace {

using namespace daemon::connection;

models::Config Network(int peers) {
  models::Config cfg;
  cfg.GUID = "guid-self";
  cfg.Wireguard.Network = "100.64.0.0/10";
  models::Peer hub;
  hub.NodeID = "hub-1";
  hub.Name = "hub";
  hub.GUID = "guid-hub";
  hub.NodeType = "Server";
  hub.SecureIP = "100.64.255.1";
  cfg.Wireguard.Servers.push_back(hub);
  for (int i = 0; i < peers; ++i) {
    models::Peer p;
    const std::string n = std::to_string(i);
    p.NodeID = "acct.user.host" + n;
    p.Name = "host" + n;
    p.GUID = "guid-" + n;
    p.PublicKey = n + std::string(43 - n.size(), 'k') + "=";
    p.SecureIP = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
    p.Capabilities = "probe,peerid";
    // Every twentieth peer a relay host.
    p.RelayHost = i % 20 == 0;
    cfg.Wireguard.Peers.push_back(p);
  }
  return cfg;
}

void BM_ConnectionCheck(benchmark::State& state) {
  const std::string root = platform::JoinPath(platform::TempDir(), "lumarest-connection-check-bench");
  std::filesystem::remove_all(root);
  config::SetDirsForTest(root);
  std::filesystem::create_directories(std::filesystem::path(config::Dirs().peerStateFile).parent_path());
  logging::DiscardLogging();
  {
    // Shared as the configuration store shares its published record.
    const auto snapshot = std::make_shared<const models::Config>(Network(static_cast<int>(state.range(0))));
    models::PeerStateManager store;
    CheckDeps d;
    d.stateManager = &store;
    d.testAllPeers = [&](const std::vector<const models::Peer*>& peers) {
      OrchestratorDeps o;
      o.stateManager = &store;
      o.configSnapshot = [&snapshot] { return snapshot; };
      o.runTests = [](const models::Peer&) { return TestResult{.direct = true}; };
      o.handleSpecialPeer = [&store](const models::Peer& p) {
        store.ModifyPeerState(p.NodeID, [&](models::PeerState& s, bool) {
          s.ConnectMethod = p.RelayHost ? models::kStateRHost : models::kStateDirect;
        });
        return true;
      };
      ConnectionOrchestrator(std::move(o)).TestAllPeers(peers);
    };
    ConnectionChecker check(std::move(d));
    for (auto _ : state) check.ConnectionCheck(snapshot, false);
    store.Flush();
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ConnectionCheck)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
}  // namespace lumarest

BENCHMARK_MAIN();
