// The host's listening TCP sockets, the way each Linux source reads them: the sock_diag dump of the
// listeners against the whole /proc/net/tcp and tcp6. The figure that matters is CPU per call (the
// kernel's share included), which the agent pays on every sync. Arg 0 is the number of established
// loopback connections held open meanwhile, which /proc walks and the dump does not.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "intern/platform/listening.h"

namespace lumarest::platform {
namespace {

// A loopback listener and count connections to it, each accepted: 2 x count established sockets.
class Connections {
 public:
  explicit Connections(int count) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listener_, 1024);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    for (int i = 0; i < count; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
      fds_.push_back(c);
      int s = ::accept(listener_, nullptr, nullptr);
      if (s >= 0) fds_.push_back(s);
    }
  }
  ~Connections() {
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  std::size_t Open() const { return fds_.size(); }

 private:
  int listener_ = -1;
  std::vector<int> fds_;
};

template <common::Result<std::vector<ListeningSocket>> (*Read)()>
void BM_Listeners(benchmark::State& state) {
  Connections conns(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto l = Read();
    if (!l) {
      state.SkipWithError(l.error().Message().c_str());
      return;
    }
    rows = l->size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["listeners"] = static_cast<double>(rows);
  state.counters["established"] = static_cast<double>(conns.Open());
}

BENCHMARK_TEMPLATE(BM_Listeners, ProcListeningTcp)->Name("Proc")->Arg(0)->Arg(400)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Listeners, SockDiagListeningTcp)->Name("SockDiag")->Arg(0)->Arg(400)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Listeners, ListeningTcp)->Name("ListeningTcp")->Arg(0)->Arg(400)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lumarest::platform

BENCHMARK_MAIN();
