// A leg and an endpoint on loopback over TLS, against plain UDP between two loopback sockets:
// the round trip of one datagram (the latency a tunnel adds) and a stream of datagrams one way
// (throughput). Arg: datagram size (64 or 1400 bytes). Ends with a table of the goals: half of
// UDP's throughput or more, and under 1 ms added one-way latency (half the round trips' gap).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/connproxy/proxy.h"
#include "pkg/tlstunnel/internal.h"
#include "pkg/tlstunnel/tlstunnel.h"

namespace lumarest::tlstunnel {
namespace {

using namespace std::chrono_literals;

// A proxy stand-in with one entry: counts what arrives and can echo it back.
class Host : public connproxy::StreamHost, public connproxy::StreamLink {
 public:
  explicit Host(std::string guid) : guid_(std::move(guid)) {}
  bool echo = false;

  std::shared_ptr<connproxy::StreamLink> AttachStream(const std::string& guid, std::shared_ptr<connproxy::PacketStream> s,
                                                      connproxy::StreamMode) override {
    if (guid != guid_) return nullptr;
    std::lock_guard lock(mu_);
    stream_ = std::move(s);
    cv_.notify_all();
    return std::shared_ptr<connproxy::StreamLink>(shared_from_this_(), this);
  }
  bool HasRegisteredGUID(const std::string& guid) const override { return guid == guid_; }
  std::function<void()> WatchPath(const std::string&) override { return [] {}; }
  bool PathWantsStream(const std::string&) const override { return true; }
  std::pair<bool, common::TimePoint> StreamPath(const std::string&) const override { return {true, {}}; }

  void Deliver(std::span<const std::uint8_t> d) override {
    if (echo) {
      if (auto s = Stream()) s->Send(d);
    }
    got.fetch_add(1, std::memory_order_release);
    got.notify_all();
  }
  void Detach() override {
    std::lock_guard lock(mu_);
    stream_.reset();
  }
  std::shared_ptr<connproxy::StreamLink> Reattach() override { return std::shared_ptr<connproxy::StreamLink>(shared_from_this_(), this); }

  std::shared_ptr<connproxy::PacketStream> WaitStream() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return stream_ != nullptr; });
    return stream_;
  }
  std::shared_ptr<connproxy::PacketStream> Stream() {
    std::lock_guard lock(mu_);
    return stream_;
  }
  void SetSelf(std::shared_ptr<Host> self) { self_ = self; }

  std::atomic<std::int64_t> got{0};

 private:
  std::shared_ptr<Host> shared_from_this_() { return self_.lock(); }
  std::string guid_;
  std::weak_ptr<Host> self_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<connproxy::PacketStream> stream_;
};

std::shared_ptr<Host> NewHost(const std::string& guid) {
  auto h = std::make_shared<Host>(guid);
  h->SetSelf(h);
  return h;
}

// An endpoint and a forced leg to it.
struct Tunnel {
  std::shared_ptr<Host> relay = NewHost("leg-node");  // the endpoint's proxy: the leg's node
  std::shared_ptr<Host> device = NewHost("relay");    // the leg's proxy: the relay host
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
  std::stop_source stop;
  std::jthread serving, leg;
  std::shared_ptr<connproxy::PacketStream> out, back;

  bool Start() {
    const std::string dir = LUMAREST_NETWK_TESTDATA;
    ::setenv("SSL_CERT_FILE", (dir + "/ws-ca.pem").c_str(), 1);
    ServerConfig sc;
    sc.addr = "127.0.0.1:0";
    sc.certFile = dir + "/ws-server.pem";
    sc.keyFile = dir + "/ws-server.key";
    sc.proxy = relay;
    server = std::make_unique<Server>(sc);
    if (!server->Listen().ok()) return false;
    serving = std::jthread([this] { (void)server->Serve(stop.get_token()); });
    const int port = server->Port();
    ClientConfig cc;
    cc.url = "wss://ws.test.invalid:" + std::to_string(port) + "/t";
    cc.nodeID = "leg-node";
    cc.peerGUID = "relay";
    cc.proxy = device;
    cc.force = true;
    cc.netDial = [port](const std::string&, const std::string&) -> common::Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1:" + std::to_string(port)};
    };
    client = std::make_unique<Client>(cc);
    leg = std::jthread([this](std::stop_token st) { client->Run(st); });
    out = device->WaitStream();
    back = relay->WaitStream();
    return out && back;
  }
  ~Tunnel() {
    if (leg.joinable()) {
      leg.request_stop();
      leg.join();
    }
    stop.request_stop();
  }
};

void WaitCount(std::atomic<std::int64_t>& n, std::int64_t want) {
  for (auto v = n.load(std::memory_order_acquire); v < want; v = n.load(std::memory_order_acquire)) n.wait(v);
}

void BM_TunnelRoundTrip(benchmark::State& state) {
  Tunnel t;
  if (!t.Start()) return state.SkipWithError("tunnel did not come up");
  t.relay->echo = true;
  std::vector<std::uint8_t> d(static_cast<std::size_t>(state.range(0)), 0x5a);
  d[0] = 4;
  std::int64_t sent = 0;
  for (auto _ : state) {
    t.out->Send(d);
    WaitCount(t.device->got, ++sent);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void BM_UdpRoundTrip(benchmark::State& state) {
  auto a = connproxy::UdpSocket::Listen("127.0.0.1:0");
  auto b = connproxy::UdpSocket::Listen("127.0.0.1:0");
  if (!a.ok() || !b.ok()) return state.SkipWithError("no sockets");
  std::vector<std::uint8_t> d(static_cast<std::size_t>(state.range(0)), 0x5a), buf(2048);
  connproxy::UdpAddr from;
  for (auto _ : state) {
    (void)(*a)->SendTo(d.data(), d.size(), (*b)->LocalAddr());
    (void)(*b)->RecvFrom(buf.data(), buf.size(), from);
    (void)(*b)->SendTo(d.data(), d.size(), (*a)->LocalAddr());
    (void)(*a)->RecvFrom(buf.data(), buf.size(), from);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

// One way, as fast as the queue takes them: a full queue waits for room rather than dropping.
void BM_TunnelThroughput(benchmark::State& state) {
  Tunnel t;
  if (!t.Start()) return state.SkipWithError("tunnel did not come up");
  auto* stream = dynamic_cast<detail::Stream*>(t.out.get());
  std::vector<std::uint8_t> d(static_cast<std::size_t>(state.range(0)), 0x5a);
  d[0] = 4;
  std::int64_t sent = 0;
  for (auto _ : state) {
    while (stream && stream->Queued() >= detail::kQueueSize - 1) std::this_thread::yield();
    t.out->Send(d);
    ++sent;
  }
  WaitCount(t.relay->got, sent - (stream ? stream->Drops() : 0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["drops"] = static_cast<double>(stream ? stream->Drops() : 0);
}

void BM_UdpThroughput(benchmark::State& state) {
  auto a = connproxy::UdpSocket::Listen("127.0.0.1:0");
  auto b = connproxy::UdpSocket::Listen("127.0.0.1:0");
  if (!a.ok() || !b.ok()) return state.SkipWithError("no sockets");
  (void)(*b)->SetReadTimeout(500ms);
  std::vector<std::uint8_t> d(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> got{0};
  std::jthread reader([&] {
    std::vector<std::uint8_t> buf(2048);
    connproxy::UdpAddr from;
    while (!done.load())
      if ((*b)->RecvFrom(buf.data(), buf.size(), from).ok()) got.fetch_add(1);
  });
  for (auto _ : state) (void)(*a)->SendTo(d.data(), d.size(), (*b)->LocalAddr());
  done = true;
  reader.join();
  state.SetBytesProcessed(got.load() * state.range(0));
  state.counters["lost"] = static_cast<double>(state.iterations() - got.load());
}

BENCHMARK(BM_TunnelRoundTrip)->Arg(64)->Arg(1400)->UseRealTime();
BENCHMARK(BM_UdpRoundTrip)->Arg(64)->Arg(1400)->UseRealTime();
BENCHMARK(BM_TunnelThroughput)->Arg(64)->Arg(1400)->UseRealTime();
BENCHMARK(BM_UdpThroughput)->Arg(64)->Arg(1400)->UseRealTime();

// Keeps what the goals are computed from: time per iteration and bytes per second.
class Collector : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double ns = 0, bytesPerSecond = 0;
  };
  std::map<std::string, Figure> runs;

  void ReportRuns(const std::vector<Run>& reports) override {
    for (const auto& r : reports) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      Figure f;
      f.ns = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) f.bytesPerSecond = it->second;
      runs[r.benchmark_name()] = f;
    }
    ConsoleReporter::ReportRuns(reports);
  }
};

void PrintGoals(const Collector& c) {
  auto get = [&](const std::string& name) -> const Collector::Figure* {
    auto it = c.runs.find(name + "/real_time");
    return it == c.runs.end() ? nullptr : &it->second;
  };
  std::printf("\n%-28s %-26s %-22s %s\n", "figure", "goal", "measured", "ratio");
  for (const char* size : {"64", "1400"}) {
    const auto* tun = get(std::string("BM_TunnelThroughput/") + size);
    const auto* udp = get(std::string("BM_UdpThroughput/") + size);
    if (tun && udp && udp->bytesPerSecond > 0) {
      char goal[64], got[64], fig[64];
      std::snprintf(fig, sizeof fig, "throughput %s B", size);
      std::snprintf(goal, sizeof goal, ">= 0.5 x UDP %.1f MB/s", udp->bytesPerSecond / 1e6);
      std::snprintf(got, sizeof got, "%.1f MB/s", tun->bytesPerSecond / 1e6);
      std::printf("%-28s %-26s %-22s %.2f x UDP\n", fig, goal, got, tun->bytesPerSecond / udp->bytesPerSecond);
    }
  }
  for (const char* size : {"64", "1400"}) {
    const auto* tun = get(std::string("BM_TunnelRoundTrip/") + size);
    const auto* udp = get(std::string("BM_UdpRoundTrip/") + size);
    if (tun && udp) {
      const double addedUs = (tun->ns - udp->ns) / 2 / 1000;
      char got[64], fig[64];
      std::snprintf(fig, sizeof fig, "added latency %s B", size);
      std::snprintf(got, sizeof got, "%.0f us one way", addedUs);
      std::printf("%-28s %-26s %-22s %.2f of the limit\n", fig, "< 1000 us one way", got, addedUs / 1000);
    }
  }
}

}  // namespace
}  // namespace lumarest::tlstunnel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  lumarest::tlstunnel::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  lumarest::tlstunnel::PrintGoals(collector);
  return 0;
}
