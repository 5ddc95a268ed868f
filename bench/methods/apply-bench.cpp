// A configuration download's work once the reply has arrived: parse, apply, save config.json and
// the peer states, measured as process CPU (the peer-state save runs on its own task). The reply
// comes from an in-process stand-in of the server; arg 0 is the number of peers. "First" applies
// it over a configuration without peers, "Again" applies the same reply a second time.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "cmd/lumarest/daemon/download/config-download.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/peer-state.h"
#include "intern/platform/platform.h"

namespace lumarest {
namespace {

using Json = nlohmann::ordered_json;

std::string Reply(int peers) {
  Json r = Json::object();
  r["Error"] = "";
  r["AccountID"] = "acct";
  r["SyncInterval"] = 60;
  r["Wireguard.Network"] = "100.64.0.0/10";
  r["Wireguard.Self"] = {{"NodeID", "acct.user.self"}, {"Name", "self"}, {"SecureIP", "100.64.0.1"},
                         {"PublicKey", std::string(43, 's') + "="}, {"PrivateDNS", "self.acct.example"}};
  r["Wireguard.Servers"] = Json::array({{{"Name", "hub"}, {"NodeID", "hub-1"}, {"Endpoint", "203.0.113.1:51820"},
                                         {"PublicKey", std::string(43, 'h') + "="}, {"SecureIP", "100.64.255.1"}}});
  Json list = Json::array();
  for (int i = 0; i < peers; ++i) {
    const std::string n = std::to_string(i);
    list.push_back({{"NodeID", "acct.user.host" + n},
                    {"Name", "host" + n},
                    {"Description", "a peer"},
                    {"PublicKey", n + std::string(43 - n.size(), 'k') + "="},
                    {"SecureIP", "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2)},
                    {"PrivateDNS", "host" + n + ".acct.example"},
                    {"Endpoint", "198.51.100." + std::to_string(i % 250 + 1) + ":51820"},
                    {"PublicEndpoint", "198.51.100." + std::to_string(i % 250 + 1) + ":51820"},
                    {"LocalIP", "192.168.1." + std::to_string(i % 250 + 1)},
                    {"LocalEndpoint", "192.168.1." + std::to_string(i % 250 + 1) + ":51820"},
                    {"ACL", Json::array({{{"id", "*"}, {"device", true}, {"network", true}}})},
                    {"Keepalive", "25"},
                    {"Version", "1.3.4"},
                    {"Build", "261113.1125"},
                    {"Capabilities", "dns,tls"},
                    {"LastHandshake", "2026-12-16 07:00:00.123456789 +0000 UTC"},
                    {"ConnectedHub", "2026-12-16 07:00:00 +0000 UTC"}});
  }
  r["Wireguard.Peers"] = std::move(list);
  return r.dump();
}

class Server : public netwk::HttpClient {
 public:
  explicit Server(const std::string* body) : body_(body) {}
  common::Result<netwk::HttpResponse> Do(const netwk::HttpRequest&) override {
    return netwk::HttpResponse{200, {}, *body_};
  }

 private:
  const std::string* body_;
};

struct Setup {
  std::string root = platform::JoinPath(platform::TempDir(), "lumarest-apply-bench");
  std::string body;
  daemon::DownloadDeps deps;

  explicit Setup(int peers) : body(Reply(peers)) {
    std::filesystem::remove_all(root);
    config::SetDirsForTest(root);
    std::filesystem::create_directories(config::Dirs().configDir);
    std::filesystem::create_directories(std::filesystem::path(config::Dirs().peerStateFile).parent_path());
    models::ResetConfigManagerForTest();
    models::ResetPeerStateManagerForTest();
    auto& m = models::GetConfigManager();
    {
      models::Config* cfg = m.GetConfigInstance();
      std::unique_lock lock(models::ConfigLock);
      cfg->ConfigServer = "http://127.0.0.1:1";
      cfg->GUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
      cfg->Username = "ana@example.com";
      cfg->AuthToken = "token";
      cfg->Authenticated = true;
      (void)m.SaveWhileLocked();
    }
    deps.outboundAddress = [] { return std::string("192.168.7.20"); };
    deps.localEndpoint = [] { return std::string("192.168.7.20:51830"); };
    deps.hostname = [] { return std::string("bench"); };
    deps.platformWord = [] { return std::string("windows"); };
    deps.defaultGateway = [] { return std::string("192.168.7.1"); };
    deps.restartAgent = [] { return common::Status(); };
    deps.advertisedSelfPorts = [](const std::string&, const std::vector<int>&) { return std::string(); };
    deps.checkClock = [](const std::string&) {};
    const std::string* b = &body;
    deps.newClient = [b](std::chrono::milliseconds) { return std::unique_ptr<netwk::HttpClient>(new Server(b)); };
  }
  ~Setup() {
    models::ResetPeerStateManagerForTest();
    models::ResetConfigManagerForTest();
    std::filesystem::remove_all(root);
  }
  bool Sync(benchmark::State& state) {
    auto st = daemon::ConfigDownload(deps);
    models::GetPeerStateManager().WaitForSavesForTest();
    if (!st.ok()) state.SkipWithError(st.Message().c_str());
    return st.ok();
  }
  void ForgetPeers() {
    auto& m = models::GetConfigManager();
    models::Config* cfg = m.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    cfg->Wireguard.Peers.clear();
    (void)m.SaveWhileLocked();
    models::GetPeerStateManager().Clear();
  }
};

void BM_SyncFirst(benchmark::State& state) {
  logging::UpdateSettings("info", {});
  Setup s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    s.ForgetPeers();
    state.ResumeTiming();
    if (!s.Sync(state)) break;
  }
}
BENCHMARK(BM_SyncFirst)->Arg(1000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_SyncAgain(benchmark::State& state) {
  logging::UpdateSettings("info", {});
  Setup s(static_cast<int>(state.range(0)));
  if (!s.Sync(state)) return;
  for (auto _ : state)
    if (!s.Sync(state)) break;
}
BENCHMARK(BM_SyncAgain)->Arg(1000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumarest

BENCHMARK_MAIN();
