// Local request costs: a whole call of a small method (connect, send, answer, close), and the
// codec alone on a full configuration record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/models/config.h"
#include "intern/platform/pipe.h"
#include "intern/platform/platform.h"
#include "intern/rpcclient/client.h"
#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/frame.h"
#include "intern/rpcclient/register-types.h"

namespace lumarest {
namespace {

models::Config LargeConfig(int peers) {
  models::Config c;
  c.NodeID = "node";
  for (int i = 0; i < peers; ++i) {
    models::Peer p;
    p.NodeID = "peer-" + std::to_string(i);
    p.Name = "host" + std::to_string(i);
    p.PublicKey = std::string(44, 'k');
    p.SecureIP = "100.64.0." + std::to_string(i % 250);
    p.AllowedIPs = p.SecureIP + "/32";
    p.ACL = models::ACL{{"*", true, true}};
    c.Wireguard.Peers.push_back(p);
  }
  return c;
}

// range(0): 0 for a small reply, a negative -K for a text of K KiB (the pipe without the codec),
// else the peers of a Config carried in the reply.
void BM_CallRoundTrip(benchmark::State& state) {
  rpcclient::RegisterTypes();
  std::string dir = platform::JoinPath(platform::TempDir(), "lumarest-rpc-bench");
  platform::SetEnv("LUMAREST_PIPE_DIR", dir);
  std::string pipe = std::string(platform::kPipePrefix) + "lumarest-rpc-bench";
  auto methods = std::make_shared<daemonrpc::MethodTable>();
  const int peers = static_cast<int>(state.range(0));
  const models::Config big = LargeConfig(std::max(peers, 0));
  methods->Register("Daemon.Version", [&](const rpcclient::Map&, const platform::PipeCaller&) -> common::Result<rpcclient::Map> {
    if (peers < 0) return rpcclient::Map{{"Text", std::string(static_cast<std::size_t>(-peers) << 10, 'x')}};
    if (peers > 0) return rpcclient::Map{{"Config", big}};
    return rpcclient::Map{{"Version", "1.3.4"}, {"Build", "261113.1125"}, {"NodeType", "Client"}, {"AccountID", ""}};
  });
  daemonrpc::RpcServer server(methods);
  auto listener = platform::ListenPipe(pipe);
  if (!listener) {
    state.SkipWithError(listener.error().Message().c_str());
    return;
  }
  std::thread serving([&] { server.Serve(std::move(*listener)); });
  rpcclient::RPCClient client;
  for (auto _ : state) {
    auto r = client.ElevateCall("Daemon.Version", {}, pipe);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  server.Shutdown();
  serving.join();
  server.WaitIdle(std::chrono::seconds(5));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CallRoundTrip)->Arg(0)->Arg(500)->Arg(-1024)->UseRealTime();

// The pipe alone: a connection per call, a small request, an answer frame of range(0) KiB written
// whole and read whole, no codec on either side.
void BM_PipeFrame(benchmark::State& state) {
  std::string dir = platform::JoinPath(platform::TempDir(), "lumarest-rpc-bench");
  platform::SetEnv("LUMAREST_PIPE_DIR", dir);
  std::string pipe = std::string(platform::kPipePrefix) + "lumarest-rpc-bench-frame";
  auto listener = platform::ListenPipe(pipe);
  if (!listener) {
    state.SkipWithError(listener.error().Message().c_str());
    return;
  }
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 10;
  std::string frame(4 + size, 'x');
  frame[0] = static_cast<char>(size >> 24);
  frame[1] = static_cast<char>(size >> 16);
  frame[2] = static_cast<char>(size >> 8);
  frame[3] = static_cast<char>(size);
  std::thread serving([&] {
    for (;;) {
      auto c = (*listener)->Accept();
      if (!c) return;
      std::string request;
      if (!rpcclient::ReadFrameText(**c, request).ok()) continue;
      (void)(*c)->Write(frame.data(), frame.size());
    }
  });
  std::string body;
  for (auto _ : state) {
    auto c = platform::DialPipe(pipe);
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
    const char request[] = {0, 0, 0, 2, '{', '}'};
    if (!(*c)->Write(request, sizeof(request)).ok() || !rpcclient::ReadFrameText(**c, body).ok()) {
      state.SkipWithError("no answer");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  (*listener)->Close();
  serving.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PipeFrame)->Arg(1)->Arg(1024)->UseRealTime();

// As a reply travels: written into one buffer, read back without a tree.
void BM_EncodeDecodeConfig(benchmark::State& state) {
  rpcclient::RegisterTypes();
  rpcclient::Map m{{"Config", LargeConfig(static_cast<int>(state.range(0)))}};
  std::string text;
  for (auto _ : state) {
    text.clear();
    if (!rpcclient::AppendMap(text, m).ok()) state.SkipWithError("encode failed");
    common::JsonReader r(text, {.maxBytes = common::kMaxPipeFrameJson});
    rpcclient::Map back;
    if (!rpcclient::ReadMap(r, back)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_EncodeDecodeConfig)->Arg(10)->Arg(200)->Arg(500);

// The same through the JSON document model, for comparison.
void BM_EncodeDecodeConfigTree(benchmark::State& state) {
  rpcclient::RegisterTypes();
  rpcclient::Map m{{"Config", LargeConfig(static_cast<int>(state.range(0)))}};
  for (auto _ : state) {
    auto j = rpcclient::EncodeMap(m);
    auto text = j->dump();
    auto back = rpcclient::DecodeMap(rpcclient::Json::parse(text));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_EncodeDecodeConfigTree)->Arg(500);

}  // namespace
}  // namespace lumarest

BENCHMARK_MAIN();
