#pragma once
// The pieces both ends of a tunnel connection share: the hello, the packet stream and the
// certificate cache. Private to the package and its tests.
#include <atomic>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/netwk/ws.h"
#include "pkg/tlstunnel/proof.h"
#include "pkg/connproxy/stream.h"
#include "pkg/tlstunnel/tlstunnel.h"

namespace lumarest::tlstunnel::detail {

inline constexpr std::size_t kQueueSize = 256;
inline constexpr std::size_t kReadLimit = 65536;
inline constexpr std::size_t kMaxHelloBytes = 4096;
inline constexpr int kMaxHelloDepth = 4;
inline constexpr common::Duration kPingEvery = std::chrono::seconds(25);
inline constexpr common::Duration kIdleLimit = std::chrono::seconds(60);
inline constexpr common::Duration kIoLimit = std::chrono::seconds(10);
inline constexpr common::Duration kCertRecheck = std::chrono::seconds(60);
inline constexpr const char* kReplaced = "replaced by a newer connection";

// The first message of a leg. Keys in this order; "token" and "proof" only when set.
struct Hello {
  std::string node;
  std::string token;
  std::optional<LegProof> proof;
};
std::string EncodeHello(const Hello& hello);
// A JSON object within the size and depth limits whose "node" is a string (and "token", when
// present, too); other members are ignored. A "proof" that is not an object of a string "nonce",
// an integer "time" and a string "mac" reads as none. kInvalid otherwise.
common::Result<Hello> DecodeHello(std::string_view text);

// Outside text made fit for a log line: printable ASCII only, at most max bytes.
std::string LogSafe(std::string_view text, std::size_t max = 128);

// When something last arrived on a connection (message, ping or pong), in clock nanoseconds.
struct Activity {
  explicit Activity(common::Clock& clock) : clock(clock) { Touch(); }
  void Touch() { lastRx.store(clock.Now().time_since_epoch().count(), std::memory_order_relaxed); }
  common::Clock& clock;
  std::atomic<std::int64_t> lastRx{0};
};

// One deadline on the clock that closes the connection when it passes; disarmed on destruction.
class Deadline {
 public:
  Deadline(common::Clock& clock, std::shared_ptr<netwk::WsConnection> ws, common::Duration d);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool Passed() const { return state_->passed.load(); }

 private:
  struct State {
    std::atomic<bool> passed{false};
  };
  common::Clock& clock_;
  std::shared_ptr<State> state_;
  common::Clock::TimerId id_;
};

// Closes the connection once stop is requested, until it is destroyed.
class StopWatcher {
 public:
  StopWatcher(std::stop_token stop, std::shared_ptr<netwk::WsConnection> ws);
  ~StopWatcher();
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  std::jthread thread_;
};

// One packet stream over one WebSocket connection; the proxy's PacketStream for the peer.
class Stream final : public connproxy::PacketStream, public std::enable_shared_from_this<Stream> {
 public:
  using AttachFunc =
      std::function<common::Result<std::shared_ptr<connproxy::StreamLink>>(std::shared_ptr<connproxy::PacketStream>)>;

  Stream(std::shared_ptr<netwk::WsConnection> ws, std::shared_ptr<common::Clock> clock,
         std::shared_ptr<Activity> activity);
  ~Stream() override;

  void Send(std::span<const std::uint8_t> datagram) override;

  // Attaches, then reads until the connection ends (or stop is requested, which the caller turns
  // into a closed connection); the writer runs on its own thread meanwhile. Returns why it ended.
  common::Error Run(std::stop_token stop, const AttachFunc& attach, bool ping);

  std::int64_t Drops() const { return drops_.load(); }
  std::int64_t Rx() const { return rx_.load(); }
  std::int64_t Tx() const { return tx_.load(); }
  std::size_t Queued() const;

 private:
  common::Error WriteLoop(std::stop_token stop, bool ping);
  void Supervise();
  void ArmLocked();

  const std::shared_ptr<netwk::WsConnection> ws_;
  const std::shared_ptr<common::Clock> clock_;
  const std::shared_ptr<Activity> activity_;
  std::atomic<std::shared_ptr<connproxy::StreamLink>> link_;
  std::atomic<std::int64_t> drops_{0}, rx_{0}, tx_{0};

  mutable std::mutex mu_;  // the queue and the writer's wake-ups
  std::condition_variable_any cv_;
  // The queue: a ring whose buffers stay allocated; the writer swaps them for the ones it has
  // written, so a datagram costs one copy and, once warm, no allocation.
  std::vector<std::string> ring_ = std::vector<std::string>(kQueueSize);
  std::size_t head_ = 0, count_ = 0;
  bool tick_ = false;
  bool ended_ = false;

  std::mutex timerMu_;  // the supervising timer
  bool timerDone_ = false;
  common::Clock::TimerId timer_ = 0;
  common::TimePoint nextTick_{};
  std::atomic<std::int64_t> writeSince_{0};  // steady ns of the write under way, 0 when none
  std::atomic<bool> idleClosed_{false}, writeClosed_{false};
};

// The endpoint's certificate: re-read at most once a minute, and only when one of the two files
// is newer than what was loaded; a broken replacement leaves the loaded one in use.
class CertCache {
 public:
  CertCache(std::string certFile, std::string keyFile, std::shared_ptr<common::Clock> clock);
  common::Result<netwk::TlsCertificate> Get();

 private:
  const std::string certFile_, keyFile_;
  const std::shared_ptr<common::Clock> clock_;
  std::mutex mu_;
  std::optional<netwk::TlsCertificate> cert_;
  std::filesystem::file_time_type mod_{};
  std::optional<common::TimePoint> checked_;
};

// The file's modification time; the zero time when it cannot be examined.
std::filesystem::file_time_type ModTime(const std::string& path);
// A PEM certificate chain and an unencrypted PEM private key, checked for shape.
common::Result<netwk::TlsCertificate> LoadCertificate(const std::string& certFile, const std::string& keyFile);

}  // namespace lumarest::tlstunnel::detail
