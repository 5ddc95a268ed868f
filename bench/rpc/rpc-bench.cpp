// Local request costs: a whole call of a small method (connect, send, answer, close), and the
// codec alone on a full configuration record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <vector>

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

// The process's resident bytes (statm).
std::size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// A request frame of exactly n bytes whose argument is a long text (range 0), a list of small
// numbers filling the frame (range 1, the shape that decodes into the largest value tree; refused
// for its count of values), or the longest such list accepted, padded with spaces (range 2).
std::string FloodFrame(std::size_t n, int shape) {
  const bool numbers = shape != 0;
  const std::string head = numbers ? "{\"args\":{\"p\":[\"[]any\",[[\"int\",0]" : "{\"args\":{\"p\":[\"text\",\"";
  const std::string tail = std::string(numbers ? "]]" : "\"]") + "},\"id\":1,\"method\":\"Test.Echo\"}";
  const std::size_t room = n - head.size() - tail.size();
  // The envelope, its id and method, the arguments, the pair, its kind and its list are seven
  // values, each element three.
  const std::size_t elements = shape == 2 ? (rpcclient::kMaxRequestValues - 7) / 3 : SIZE_MAX;
  std::string fill;
  if (numbers) {
    const std::string one = ",[\"int\",0]";
    for (std::size_t i = 1; i < elements && fill.size() + one.size() <= room; ++i) fill += one;
    fill += std::string(room - fill.size(), ' ');
  } else {
    fill.assign(room, 'x');
  }
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (24 - 8 * i));
  return frame + head + fill + tail;
}

// One caller's 32 connections each send the largest request frame accepted (1 MiB) at once, to a
// server with the agent's limits. Counters: the answers with a reply and with an error, and the
// resident memory above idle at its peak while the frames are read and served, and once every
// answer is in (goals: under 64 MiB and within 2 MiB).
void BM_LargeRequestFlood(benchmark::State& state) {
  rpcclient::RegisterTypes();
  std::string dir = platform::JoinPath(platform::TempDir(), "lumarest-rpc-bench-flood");
  platform::SetEnv("LUMAREST_PIPE_DIR", dir);
  std::string pipe = std::string(platform::kPipePrefix) + "lumarest-rpc-bench-flood";
  auto methods = std::make_shared<daemonrpc::MethodTable>();
  methods->Register("Test.Echo", [](const rpcclient::Map&, const platform::PipeCaller&) -> common::Result<rpcclient::Map> {
    return rpcclient::Map{{"ok", true}};
  });
  daemonrpc::RpcServer server(methods);
  auto listener = platform::ListenPipe(pipe);
  if (!listener) {
    state.SkipWithError(listener.error().Message().c_str());
    return;
  }
  std::thread serving([&] { server.Serve(std::move(*listener)); });
  // One frame for every sender: the senders' own memory stays out of the figures.
  const std::string frame = FloodFrame(1u << 20, static_cast<int>(state.range(0)));
  constexpr int kConnections = 32;
  double peakMiB = 0, afterMiB = 0;
  int answered = 0, refusedAnswers = 0;
  for (auto _ : state) {
    const std::size_t idle = ResidentBytes();
    std::atomic<std::size_t> peak{idle};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        const std::size_t now = ResidentBytes();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kConnections; ++i)
      senders.emplace_back([&] {
        auto c = platform::DialPipe(pipe);
        if (!c || !(*c)->Write(frame.data(), frame.size()).ok()) return;
        std::string answer;
        if (!rpcclient::ReadFrameText(**c, answer).ok()) return;
        if (answer.find("\"reply\"") != std::string::npos) ++ok;
        if (answer.find("\"error\"") != std::string::npos) ++refused;
      });
    for (auto& t : senders) t.join();
    server.WaitIdle(std::chrono::seconds(10));
    done = true;
    sampler.join();
    answered = ok.load();
    refusedAnswers = refused.load();
    peakMiB = static_cast<double>(peak.load() - idle) / (1 << 20);
    afterMiB = (static_cast<double>(ResidentBytes()) - static_cast<double>(idle)) / (1 << 20);
  }
  state.counters["answered"] = answered;
  state.counters["refused"] = refusedAnswers;
  state.counters["peak_above_idle_MiB"] = peakMiB;
  state.counters["after_above_idle_MiB"] = afterMiB;
  server.Shutdown();
  serving.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LargeRequestFlood)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumarest

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // The agent's allocator settings (cmd/lumarest/main.cpp), so that the memory figures are its own.
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 4);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
