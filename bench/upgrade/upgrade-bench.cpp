// The upgrade's installer path: a 100 MB body streamed from a local server to a file through the
// client's body sink, then the file read back and hashed, as the command checks it before the
// installer may run; and the hash of the file alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "intern/crypto/sha256.h"
#include "intern/netwk/http-client.h"
#include "intern/netwk/test-http-server.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "pkg/release/release.h"

namespace lumarest {
namespace {

constexpr std::size_t kInstaller = 100u << 20;

const std::string& Installer() {
  static const std::string* body = [] {
    auto* s = new std::string(kInstaller, '\0');
    for (std::size_t i = 0; i < s->size(); ++i) (*s)[i] = static_cast<char>((i * 2654435761u) >> 13);
    return s;
  }();
  return *body;
}

std::string Digest(const std::string& s) {
  crypto::Sha256 h;
  h.Update(s);
  return h.HexDigest();
}

void BM_DownloadAndVerify(benchmark::State& state) {
  const std::string digest = Digest(Installer());
  netwk::testing::TestHttpServer server(
      [](const netwk::testing::SeenRequest&) { return netwk::testing::CannedResponse{200, {}, Installer()}; });
  const std::string path = platform::JoinPath(platform::TempDir(), "lumarest-upgrade-bench.exe");
  const release::VerManifest m{"1.3.5", "b", "", static_cast<std::int64_t>(kInstaller), digest};
  for (auto _ : state) {
    std::filesystem::remove(path);
    auto file = platform::WriteFileHandle::CreateNew(path);
    auto client = netwk::BypassTransport(std::chrono::minutes(15));
    auto resp = client->Do(netwk::HttpRequest{.url = server.URL() + "/i.exe",
                                              .timeout = std::chrono::minutes(15),
                                              .maxBody = static_cast<std::size_t>(release::DownloadLimit(m)),
                                              .bodySink = [&](std::string_view p) { return file->Write(p); }});
    (void)file->Close();
    auto d = crypto::Sha256File(path);
    if (!resp.ok() || !d.ok() || !release::VerifyDownload("u", m, {d->bytes, d->sha256}).ok()) {
      state.SkipWithError("download not verified");
      break;
    }
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstaller));
}
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The transfer alone, the pieces dropped: what the loopback server and the client cost.
void BM_DownloadOnly(benchmark::State& state) {
  netwk::testing::TestHttpServer server(
      [](const netwk::testing::SeenRequest&) { return netwk::testing::CannedResponse{200, {}, Installer()}; });
  for (auto _ : state) {
    std::size_t got = 0;
    auto client = netwk::BypassTransport(std::chrono::minutes(15));
    auto resp = client->Do(netwk::HttpRequest{.url = server.URL() + "/i.exe",
                                              .timeout = std::chrono::minutes(15),
                                              .maxBody = kInstaller,
                                              .bodySink = [&](std::string_view p) {
                                                got += p.size();
                                                return common::Ok();
                                              }});
    if (!resp.ok() || got != kInstaller) {
      state.SkipWithError("download incomplete");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstaller));
}
BENCHMARK(BM_DownloadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_HashFile(benchmark::State& state) {
  const std::string path = platform::JoinPath(platform::TempDir(), "lumarest-upgrade-bench-hash.exe");
  { std::ofstream(path, std::ios::binary) << Installer(); }
  for (auto _ : state) {
    auto d = crypto::Sha256File(path);
    benchmark::DoNotOptimize(d);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstaller));
}
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace lumarest

BENCHMARK_MAIN();
