// `log send 200000` of an agent log of 200,000 lines: the tail, the gzip stream and the PUT to a
// drop stand-in on loopback. Goal: under 2 s, and the most heap the command holds at once at most
// three times the tail it sends. Counters: tail_bytes (the lines sent), peak_heap (the most bytes
// allocated through operator new at once during the command, above what was held before it),
// peak_over_tail (their ratio) and gz_bytes (the upload).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "cmd/lumarest/handlers/output.h"
#include "cmd/lumarest/handlers/support-commands.h"
#include "intern/config/paths.h"
#include "intern/models/config-manager.h"
#include "intern/netwk/test-http-server.h"

namespace {

std::atomic<long long> liveBytes{0}, peakBytes{0};

void Note(long long delta) {
  const long long now = liveBytes.fetch_add(delta) + delta;
  long long peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Sized deallocation everywhere: each block carries its size in front.
void* operator new(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (!p) throw std::bad_alloc();
  *p = n;
  Note(static_cast<long long>(n));
  return reinterpret_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
  Note(-static_cast<long long>(*base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace lumarest {
namespace {

constexpr int kLines = 200000;

void BM_LogSend(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / ("lumarest-log-send-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  config::SetDirsForTest(root.string());
  std::filesystem::create_directories(std::filesystem::path(config::Dirs().agentLogFile).parent_path());
  std::size_t tailBytes = 0;
  {
    // A little more log than is sent, in the agent's own line form.
    std::ofstream f(config::Dirs().agentLogFile, std::ios::binary);
    for (int i = 0; i < kLines + 5000; ++i) {
      std::ostringstream line;
      line << "2026-11-13T11:25:" << (10 + i % 50) << "." << (100 + i % 900) << "Z [I] conn - peer n-" << (i % 97)
           << " handshake ok on 198.51.100." << (i % 250) << ":51820 rtt " << (i % 80) << " ms seq " << i << "\n";
      if (i >= 5000) tailBytes += line.str().size();
      f << line.str();
    }
  }
  models::ResetConfigManagerForTest();
  netwk::testing::TestHttpServer drop([](const netwk::testing::SeenRequest&) {
    return netwk::testing::CannedResponse{200, {}, "ok"};
  });
  handlers::SetSupportDepsForTest({.dropBase = drop.URL() + "/drop/"});
  std::ostringstream out;
  handlers::SetOutForTest(&out);
  long long worst = 0;
  for (auto _ : state) {
    out.str("");
    const long long before = liveBytes.load();
    peakBytes.store(before);
    auto st = handlers::HandleLogSend({std::to_string(kLines)});
    if (!st.ok()) state.SkipWithError(st.Message().c_str());
    worst = std::max(worst, peakBytes.load() - before);
  }
  handlers::SetOutForTest(nullptr);
  const auto reqs = drop.Requests();
  state.counters["tail_bytes"] = static_cast<double>(tailBytes);
  state.counters["peak_heap"] = static_cast<double>(worst);
  state.counters["peak_over_tail"] = static_cast<double>(worst) / static_cast<double>(tailBytes);
  state.counters["gz_bytes"] = reqs.empty() ? 0.0 : static_cast<double>(reqs.back().body.size());
  handlers::SetSupportDepsForTest({});
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_LogSend)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace lumarest

BENCHMARK_MAIN();
