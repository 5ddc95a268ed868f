#include <algorithm>

#include "intern/common/bounded-json.h"
#include "intern/common/stop-wait.h"
#include "intern/common/task.h"
#include "pkg/tlstunnel/internal.h"

namespace lumarest::tlstunnel::detail {

namespace {

std::int64_t Ns(common::TimePoint t) { return t.time_since_epoch().count(); }
// A write's age is real time: it measures the socket, not the schedule.
std::int64_t SteadyNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Buffers kept in the queue's ring after a write: none of the rare big ones.
constexpr std::size_t kMaxSpareCapacity = 4096;
// Messages the reader takes from the connection at once.
constexpr std::size_t kReadBatch = 64;
// A batch stays well inside the write time limit on a slow uplink.
constexpr std::size_t kMaxBatchBytes = 128 * 1024;

}  // namespace

std::string EncodeHello(const Hello& hello) {
  std::string out = "{\"node\":";
  common::AppendJsonString(out, hello.node);
  if (!hello.token.empty()) {
    out += ",\"token\":";
    common::AppendJsonString(out, hello.token);
  }
  if (hello.proof) {
    out += ",\"proof\":{\"nonce\":";
    common::AppendJsonString(out, hello.proof->nonce);
    out += ",\"time\":" + std::to_string(hello.proof->time) + ",\"mac\":";
    common::AppendJsonString(out, hello.proof->mac);
    out += "}";
  }
  out += "}\n";
  return out;
}

common::Result<Hello> DecodeHello(std::string_view text) {
  auto j = common::ParseJson(text, {.maxBytes = kMaxHelloBytes, .maxDepth = kMaxHelloDepth});
  if (!j.ok()) return j.error();
  if (!j->is_object()) return common::Error("hello: not an object", common::ErrorKind::kInvalid);
  Hello h;
  for (auto [key, field] : {std::pair{"node", &h.node}, std::pair{"token", &h.token}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return common::Error(std::string("hello: \"") + key + "\" is not a string", common::ErrorKind::kInvalid);
    *field = it->get<std::string>();
  }
  if (auto it = j->find("proof"); it != j->end() && it->is_object()) {
    auto nonce = it->find("nonce"), time = it->find("time"), mac = it->find("mac");
    if (nonce != it->end() && nonce->is_string() && mac != it->end() && mac->is_string() && time != it->end() &&
        time->is_number_integer() &&
        !(time->is_number_unsigned() && time->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      h.proof = LegProof{nonce->get<std::string>(), time->get<std::int64_t>(), mac->get<std::string>()};
  }
  return h;
}

std::string LogSafe(std::string_view text, std::size_t max) {
  std::string out;
  for (char c : text.substr(0, max)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > max) out += "...";
  return out;
}

Deadline::Deadline(common::Clock& clock, std::shared_ptr<netwk::WsConnection> ws, common::Duration d)
    : clock_(clock), state_(std::make_shared<State>()) {
  std::weak_ptr<netwk::WsConnection> weak = ws;
  id_ = clock_.AfterFunc(d, [state = state_, weak] {
    state->passed = true;
    if (auto c = weak.lock()) c->Close(netwk::kWsCloseNone);
  });
}

Deadline::~Deadline() { clock_.Cancel(id_); }

StopWatcher::StopWatcher(std::stop_token stop, std::shared_ptr<netwk::WsConnection> ws) {
  thread_ = common::StartTask("tls watcher", [this, stop, ws](std::stop_token) {
    std::unique_lock lock(mu_);
    common::StoppableWait(cv_, lock, stop, [&] { return done_; });
    if (!done_) ws->Close(netwk::kWsCloseNone);
  });
}

StopWatcher::~StopWatcher() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Stream::Stream(std::shared_ptr<netwk::WsConnection> ws, std::shared_ptr<common::Clock> clock,
               std::shared_ptr<Activity> activity)
    : ws_(std::move(ws)), clock_(std::move(clock)), activity_(std::move(activity)) {}

Stream::~Stream() = default;

void Stream::Send(std::span<const std::uint8_t> datagram) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (ended_ || count_ >= kQueueSize) {
      drops_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ring_[(head_ + count_) % kQueueSize].assign(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    // The writer waits only on an empty queue; later datagrams join the batch it is taking.
    wake = count_++ == 0;
  }
  if (wake) cv_.notify_one();
}

std::size_t Stream::Queued() const {
  std::lock_guard lock(mu_);
  return count_;
}

common::Error Stream::Run(std::stop_token stop, const AttachFunc& attach, bool ping) {
  auto attached = attach(shared_from_this());
  if (!attached.ok()) return attached.error();
  link_.store(*attached);
  activity_->Touch();
  {
    std::lock_guard lock(timerMu_);
    nextTick_ = clock_->Now() + kPingEvery;
    ArmLocked();
  }

  std::optional<common::Error> writerResult;
  std::jthread writer = common::StartTask("tls stream writer", [this, stop, ping, &writerResult](std::stop_token) {
    writerResult = WriteLoop(stop, ping);
  });

  common::Error readErr;
  std::vector<netwk::WsMessage> batch(kReadBatch);
  for (;;) {
    auto n = ws_->ReadBatch(batch);
    if (!n.ok()) {
      readErr = n.error();
      break;
    }
    activity_->Touch();
    auto l = link_.load();
    for (std::size_t i = 0; i < *n; ++i) {
      const auto& m = batch[i];
      if (m.type != netwk::WsMessageType::kBinary) continue;
      rx_.fetch_add(static_cast<std::int64_t>(m.data.size()), std::memory_order_relaxed);
      if (l) l->Deliver(std::span(reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size()));
    }
  }

  {
    std::lock_guard lock(mu_);
    ended_ = true;
    count_ = 0;
  }
  cv_.notify_all();
  // A write still under way returns once the connection is gone.
  ws_->Close(netwk::kWsCloseNone);
  writer.join();
  {
    std::lock_guard lock(timerMu_);
    timerDone_ = true;
    clock_->Cancel(timer_);
  }
  // The link holds this stream: let go of it, or the two keep each other.
  if (auto l = link_.exchange(nullptr)) l->Detach();

  if (writerResult && writerResult->Message() == kReplaced) return *writerResult;
  if (idleClosed_.load()) return common::Error("read: i/o timeout", common::ErrorKind::kTimeout);
  // The writer's failure is why the reader saw a closed connection.
  if (writerResult && !writerResult->Is(common::ErrorKind::kClosed)) return *writerResult;
  return readErr;
}

common::Error Stream::WriteLoop(std::stop_token stop, bool ping) {
  auto failed = [this](const common::Status& st, const char* step) {
    ws_->Close(netwk::kWsCloseNone);
    if (writeClosed_.load()) return common::Error(std::string(step) + ": i/o timeout", common::ErrorKind::kTimeout);
    return st.error();
  };
  // What the writer has taken from the ring; its buffers go back there after the write.
  std::vector<std::string> batch(kQueueSize);
  std::unique_lock lock(mu_);
  for (;;) {
    common::StoppableWait(cv_, lock, stop, [&] { return ended_ || tick_ || count_ > 0; });
    if (ended_ || stop.stop_requested()) return common::Error("context canceled", common::ErrorKind::kClosed);
    if (tick_) {
      tick_ = false;
      lock.unlock();
      auto current = link_.load();
      auto next = current ? current->Reattach() : nullptr;
      if (!next) {
        ws_->Close(netwk::kWsCloseNone);
        return common::Error(kReplaced);
      }
      if (next != current) link_.store(next);
      if (ping) {
        writeSince_.store(SteadyNs());
        auto st = ws_->Ping({});
        writeSince_.store(0);
        if (!st.ok()) return failed(st, "ping");
      }
      lock.lock();
      continue;
    }
    // Everything queued goes in one write: under load the hand-offs to the connection are
    // per batch, not per datagram.
    std::size_t n = 0;
    for (std::size_t bytes = 0; n < count_ && (n == 0 || bytes < kMaxBatchBytes); ++n) {
      batch[n].swap(ring_[(head_ + n) % kQueueSize]);
      bytes += batch[n].size();
    }
    head_ = (head_ + n) % kQueueSize;
    count_ -= n;
    lock.unlock();
    writeSince_.store(SteadyNs());
    auto st = ws_->WriteBinaryBatch(std::span<const std::string>(batch.data(), n));
    writeSince_.store(0);
    if (!st.ok()) return failed(st, "write");
    std::int64_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      bytes += static_cast<std::int64_t>(batch[i].size());
      if (batch[i].capacity() > kMaxSpareCapacity) std::string().swap(batch[i]);
    }
    tx_.fetch_add(bytes, std::memory_order_relaxed);
    lock.lock();
  }
}

// Once a second: the idle limit, a stuck write, and the writer's tick.
void Stream::ArmLocked() {
  std::weak_ptr<Stream> weak = weak_from_this();
  timer_ = clock_->AfterFunc(std::chrono::seconds(1), [weak] {
    if (auto s = weak.lock()) s->Supervise();
  });
}

void Stream::Supervise() {
  bool idle = false, stuck = false, tick = false;
  {
    std::lock_guard lock(timerMu_);
    if (timerDone_) return;
    const auto now = clock_->Now();
    idle = Ns(now) - activity_->lastRx.load() >= std::chrono::nanoseconds(kIdleLimit).count();
    const auto since = writeSince_.load();
    stuck = since != 0 && SteadyNs() - since >= std::chrono::nanoseconds(kIoLimit).count();
    while (now >= nextTick_) {
      tick = true;
      nextTick_ += kPingEvery;
    }
    if (!idle && !stuck) ArmLocked();
  }
  if (idle || stuck) {
    (idle ? idleClosed_ : writeClosed_).store(true);
    ws_->Close(netwk::kWsCloseNone);
    return;
  }
  if (tick) {
    {
      std::lock_guard lock(mu_);
      tick_ = true;
    }
    cv_.notify_all();
  }
}

}  // namespace lumarest::tlstunnel::detail
