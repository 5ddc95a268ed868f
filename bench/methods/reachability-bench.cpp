// "Daemon.RunIDChecks" over N peers whose tunnel-ID responders answer on loopback (127.0.x.y:51810,
// one socket each, all served by one thread): the table's time and the most threads the process
// ran meanwhile. Goal: 1000 peers under 250 ms with at most 40 threads. Arg 0 is the peer count.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cmd/lumarest/daemon/methods/reachability.h"
#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/atomic/atomic.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/exchange-records.h"
#include "intern/models/peer-state.h"
#include "intern/platform/platform.h"
#include "intern/rpcclient/register-types.h"
#include "pkg/connproxy/packet.h"

namespace lumarest {
namespace {

std::string AddressOf(int i) { return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }
// Real identifiers: the probe packet carries a GUID's 16 bytes.
std::string GUIDOf(int i) {
  char b[40];
  std::snprintf(b, sizeof b, "%08d-0000-4000-8000-000000000000", i);
  return b;
}

// One thread answers every ping on every socket.
class Responders {
 public:
  explicit Responders(int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(51810);
      inet_pton(AF_INET, AddressOf(i).c_str(), &a.sin_addr);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
      fds_.push_back({fd, POLLIN, 0});
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~Responders() {
    stop_ = true;
    thread_.join();
    for (auto& p : fds_) ::close(p.fd);
  }

 private:
  void Serve() {
    std::uint8_t buf[128];
    while (!stop_) {
      if (::poll(fds_.data(), fds_.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (!(fds_[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fds_[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < static_cast<ssize_t>(connproxy::kProbeSize) || buf[1] != connproxy::kProbePing) continue;
        std::uint8_t pong[connproxy::kProbeSize];
        connproxy::FillProbePacket(pong, connproxy::kProbePong, GUIDOf(static_cast<int>(i)),
                                   connproxy::ParseProbeNonce(std::span<const std::uint8_t>(buf, n)));
        (void)::sendto(fds_[i].fd, pong, sizeof pong, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
  }
  std::vector<pollfd> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

void BM_RunIDChecks(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  const std::string root = platform::JoinPath(platform::TempDir(), "lumarest-reachability-bench");
  std::filesystem::remove_all(root);
  config::SetDirsForTest(root);
  std::filesystem::create_directories(config::Dirs().configDir);
  logging::UpdateSettings("error", {});
  rpcclient::RegisterTypes();
  models::Config cfg;
  cfg.GUID = "99999999-0000-4000-8000-000000000000";
  cfg.Authenticated = true;
  for (int i = 0; i < peers; ++i) {
    models::Peer p;
    p.NodeID = "host" + std::to_string(i) + ".acct";
    p.PrivateDNS = p.NodeID + ".example";
    p.GUID = GUIDOf(i);
    p.SecureIP = AddressOf(i);
    p.Capabilities = "peerid";
    cfg.Wireguard.Peers.push_back(p);
  }
  if (!atomic::WriteFile(config::Dirs().configFile, models::EncodeConfig(cfg)).ok()) std::abort();
  models::ResetConfigManagerForTest();
  models::GetConfigManager();
  daemonmethods::SetReachabilityDeps({.meshReason = [] { return std::string(); }});
  daemonrpc::MethodTable table;
  daemonmethods::RegisterReachabilityMethods(table);
  auto handler = table.Find("Daemon.RunIDChecks")->handler;
  Responders responders(peers);

  int most = 0;
  std::size_t alive = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        most = std::max(most, Threads() - 1);  // not counting the sampler
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto r = handler({}, platform::PipeCaller{});
    done = true;
    sampler.join();
    if (!r.ok()) std::abort();
    alive = 0;
    for (const auto& row : *rpcclient::Get<std::vector<models::IDCheckResult>>(*r, "IDChecks"))
      alive += row.Response == "alive";
  }
  state.counters["alive"] = static_cast<double>(alive);
  state.counters["threads"] = most;
  daemonmethods::SetReachabilityDeps({});
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_RunIDChecks)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lumarest
BENCHMARK_MAIN();
