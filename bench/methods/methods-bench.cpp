// "Daemon.GetAgentState", the desktop program's poll every 5 seconds, as a whole request through
// the agent's request server: a network of N peers in the configuration and the peer-state store,
// and a tunnel device holding every one of them (read twice per call, as the method does).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "cmd/lumarest/daemon/methods/methods-sources.h"
#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/atomic/atomic.h"
#include "intern/client/views.h"
#include "intern/config/paths.h"
#include "intern/models/config-manager.h"
#include "intern/models/peer-state.h"
#include "intern/platform/pipe.h"
#include "intern/platform/platform.h"
#include "intern/rpcclient/client.h"
#include "intern/rpcclient/codec.h"
#include "intern/wireguard/device.h"
#include "intern/wireguard/peer-cache.h"

namespace lumarest {
namespace {

using namespace std::chrono_literals;

wireguard::Key PeerKey(int i) {
  wireguard::Key k{};
  k[0] = static_cast<std::uint8_t>(i & 0xff);
  k[1] = static_cast<std::uint8_t>(i >> 8);
  k[31] = 0x5a;
  return k;
}

// The tunnel device, answered from memory: the cost measured is the agent's, not wireguard-go's.
class Device : public wireguard::DeviceClient {
 public:
  explicit Device(const wireguard::Device* d) : d_(d) {}
  common::Result<wireguard::Device> GetDevice(const std::string& name) override {
    if (name != d_->Name) return common::Error("no such device", common::ErrorKind::kNotExist);
    // Traffic moves between two polls: the device's part of the answer is never the same twice.
    wireguard::Device d = *d_;
    const auto reads = ++reads_;
    for (auto& p : d.Peers) p.ReceiveBytes += reads;
    return d;
  }
  common::Result<std::vector<std::string>> Devices() override { return std::vector<std::string>{d_->Name}; }
  common::Status ConfigureDevice(const std::string&, const wireguard::DeviceChange&) override { return common::Ok(); }

 private:
  const wireguard::Device* d_;
  static inline std::atomic<std::int64_t> reads_{0};
};

// A data folder with the network, the stores loaded, the device installed; false when it failed.
bool SetUpNetwork(benchmark::State& state, int peers, wireguard::Device& dev) {
  const std::string root = platform::JoinPath(platform::TempDir(), "lumarest-methods-bench");
  std::filesystem::remove_all(root);
  config::SetDirsForTest(root);
  std::filesystem::create_directories(config::Dirs().configDir);
  platform::SetEnv("LUMAREST_PIPE_DIR", platform::JoinPath(root, "pipes"));

  models::Config cfg;
  cfg.Authenticated = true;
  cfg.AuthToken = "token";
  cfg.Wireguard.Network = "100.64.0.0/10";
  cfg.Wireguard.PrivateKey = wireguard::KeyString(PeerKey(65000));
  dev.Name = config::WgInterface();
  dev.ListenPort = 51820;
  const auto now = common::RealClock()->Now();
  for (int i = 0; i < peers; ++i) {
    models::Peer p;
    p.NodeID = "acct.user.host" + std::to_string(i);
    p.Name = "host" + std::to_string(i);
    p.PublicKey = wireguard::KeyString(PeerKey(i));
    p.SecureIP = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    p.AllowedIPs = p.SecureIP + "/32";
    p.Endpoint = "198.51.100." + std::to_string(i % 250 + 1) + ":51820";
    p.ACL = models::ACL{{"*", true, true}};
    cfg.Wireguard.Peers.push_back(p);
    wireguard::DevicePeer dp;
    dp.PublicKey = PeerKey(i);
    dp.Endpoint = wireguard::UdpEndpoint::Parse(p.Endpoint);
    dp.LastHandshakeTime = now - std::chrono::seconds(i % 400);
    dp.ReceiveBytes = 1000 + i;
    dp.TransmitBytes = 2000 + i;
    dp.AllowedIPs = {*wireguard::IPNet::ParseCIDR(p.AllowedIPs)};
    dp.PersistentKeepaliveInterval = 25s;
    dp.ProtocolVersion = 1;
    dev.Peers.push_back(dp);
  }
  if (auto st = atomic::WriteFile(config::Dirs().configFile, models::EncodeConfig(cfg)); !st) {
    state.SkipWithError(st.Message().c_str());
    return false;
  }
  models::ResetConfigManagerForTest();
  models::ResetPeerStateManagerForTest();
  models::GetConfigManager();
  for (const auto& p : cfg.Wireguard.Peers)
    models::GetPeerStateManager().UpdatePeerState(
        p.NodeID, models::PeerState{.IsAlive = true, .LastContact = now, .ConnectMethod = models::kStateDirect});
  wireguard::SetDeviceClientFactoryForTest([&dev] { return std::unique_ptr<wireguard::DeviceClient>(new Device(&dev)); });
  wireguard::ResetWgPeerCacheForTest();
  client::RegisterViewKinds();
  daemonmethods::SetSources({});
  return true;
}

void TearDownNetwork() {
  wireguard::SetDeviceClientFactoryForTest(nullptr);
  wireguard::ResetWgPeerCacheForTest();
  models::ResetPeerStateManagerForTest();
  models::ResetConfigManagerForTest();
  std::filesystem::remove_all(platform::JoinPath(platform::TempDir(), "lumarest-methods-bench"));
}

// The whole request: client, pipe, server, method, codec both ways.
void BM_GetAgentState(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  wireguard::Device dev;
  if (!SetUpNetwork(state, peers, dev)) return;
  auto methods = std::make_shared<daemonrpc::MethodTable>();
  daemonmethods::RegisterStateMethods(*methods);
  daemonmethods::RegisterViewMethods(*methods);
  const std::string pipe = std::string(platform::kPipePrefix) + "lumarest-methods-bench";
  daemonrpc::RpcServer server(methods);
  auto listener = platform::ListenPipe(pipe);
  if (!listener) {
    state.SkipWithError(listener.error().Message().c_str());
    return;
  }
  std::thread serving([&] { server.Serve(std::move(*listener)); });
  rpcclient::RPCClient client;
  for (auto _ : state) {
    auto r = client.ElevateCall("Daemon.GetAgentState", {}, pipe);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    if (rpcclient::Get<client::DevicePeers>(*r, "WgPeers")->size() != static_cast<std::size_t>(peers)) {
      state.SkipWithError("incomplete reply");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  server.Shutdown();
  serving.join();
  server.WaitIdle(5s);
  TearDownNetwork();
}
BENCHMARK(BM_GetAgentState)->Arg(10)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

// The method alone, called in the process: what the reply costs to build, without the codec.
void BM_GetAgentStateMethodOnly(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  wireguard::Device dev;
  if (!SetUpNetwork(state, peers, dev)) return;
  daemonrpc::MethodTable methods;
  daemonmethods::RegisterStateMethods(methods);
  auto entry = methods.Find("Daemon.GetAgentState");
  for (auto _ : state) {
    auto r = entry->handler({}, platform::PipeCaller{});
    benchmark::DoNotOptimize(r);
  }
  TearDownNetwork();
}
BENCHMARK(BM_GetAgentStateMethodOnly)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs body on the method's answer for state.range(0) peers.
template <typename Body>
void WithStateReply(benchmark::State& state, Body body) {
  const int peers = static_cast<int>(state.range(0));
  wireguard::Device dev;
  if (!SetUpNetwork(state, peers, dev)) return;
  daemonrpc::MethodTable methods;
  daemonmethods::RegisterStateMethods(methods);
  auto reply = methods.Find("Daemon.GetAgentState")->handler({}, platform::PipeCaller{});
  body(*reply);
  TearDownNetwork();
}

bool Decode(benchmark::State& state, const std::string& text) {
  common::JsonReader r(text, {.maxBytes = common::kMaxPipeFrameJson});
  rpcclient::Map back;
  if (!rpcclient::ReadMap(r, back)) {
    state.SkipWithError("decode failed");
    return false;
  }
  benchmark::DoNotOptimize(back);
  return true;
}

// The reply's codec alone: written as the server writes it, read as the client reads it.
void BM_GetAgentStateCodec(benchmark::State& state) {
  WithStateReply(state, [&](const rpcclient::Map& reply) {
    std::size_t bytes = 0;
    for (auto _ : state) {
      std::string text;
      if (!rpcclient::AppendMap(text, reply).ok()) state.SkipWithError("encode failed");
      Decode(state, text);
      bytes = text.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
  });
}
BENCHMARK(BM_GetAgentStateCodec)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each half of the codec: the server's encoding of the answer, and the client's reading of it.
void BM_GetAgentStateEncode(benchmark::State& state) {
  WithStateReply(state, [&](const rpcclient::Map& reply) {
    std::string text;
    for (auto _ : state) {
      text.clear();
      if (!rpcclient::AppendMap(text, reply).ok()) state.SkipWithError("encode failed");
      benchmark::DoNotOptimize(text);
    }
  });
}
BENCHMARK(BM_GetAgentStateEncode)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GetAgentStateDecode(benchmark::State& state) {
  WithStateReply(state, [&](const rpcclient::Map& reply) {
    std::string text;
    if (!rpcclient::AppendMap(text, reply).ok()) state.SkipWithError("encode failed");
    for (auto _ : state) Decode(state, text);
  });
}
BENCHMARK(BM_GetAgentStateDecode)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumarest

BENCHMARK_MAIN();
