// The upgrade's installer path: a 100 MB body streamed from a local server to a file through the
// client's body sink, then the file read back and hashed, as the command checks it before the
// installer may run; and the hash of the file alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "intern/crypto/sha256.h"
#include "intern/netwk/http-client.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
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

// Serves the installer from memory to each connection, without copying it per request (a copy of
// 100 MB per answer cost more than the transfer it was measuring).
class InstallerServer {
 public:
  InstallerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[8192];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Installer().size()) +
                              "\r\nConnection: close\r\n\r\n";
        ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
        ::send(c, Installer().data(), Installer().size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~InstallerServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Digest(const std::string& s) {
  crypto::Sha256 h;
  h.Update(s);
  return h.HexDigest();
}

void BM_DownloadAndVerify(benchmark::State& state) {
  const std::string digest = Digest(Installer());
  InstallerServer server;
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
  InstallerServer server;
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
