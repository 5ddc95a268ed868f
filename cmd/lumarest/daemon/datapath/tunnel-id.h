#pragma once
// The tunnel-ID responder on UDP 51810 and the one-shot identity check: is the device answering
// at a peer's overlay address the peer with the expected GUID? Bare 52-byte probe packets only:
// no look-alike framing, no receiver GUID, no resends by the responder.
//
// Exposure: whoever reaches the port learns this device's GUID (that is the responder's job; the
// firewall rule keeps it to the tunnel). A ping costs one table entry until the reaper's next pass,
// so the table is capped: a flood beyond the cap is still answered but no longer remembered.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "intern/common/channel.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/peer-state.h"
#include "intern/platform/udp.h"
#include "pkg/connproxy/packet.h"

namespace lumarest::daemon::datapath {

inline constexpr int kTunnelIDServerPort = 51810;
inline constexpr std::size_t kProbeResultCapacity = 32;

struct ProbeResult {
  std::string Endpoint;
  std::string Nonce;  // 16 bytes
  std::string GUID;
  std::chrono::nanoseconds RTT{0};
  bool Success = false;
  bool Initiator = false;
};

using ProbeResults = common::Channel<ProbeResult>;

class TunnelIDServer {
 public:
  // log receives finished lines; results may be empty (then nothing is delivered).
  TunnelIDServer(int port, std::string guid, std::function<void(const std::string&)> log,
                 std::shared_ptr<ProbeResults> results, std::shared_ptr<common::Clock> clock = nullptr);
  ~TunnelIDServer();
  TunnelIDServer(const TunnelIDServer&) = delete;
  TunnelIDServer& operator=(const TunnelIDServer&) = delete;

  void SetCallback(std::shared_ptr<ProbeResults> results);
  common::Status Start();
  void Stop();
  // Returns once the server's tasks have ended.
  void Wait();
  // An asynchronous ping to <tunnelAddress>:<port>; the answer arrives later as a result.
  common::Status SendPing(const std::string& tunnelAddress);

  // Tests listen on one loopback address instead of every address.
  void SetListenHostForTest(std::string host) { listenHost_ = std::move(host); }
  // Tests: pings go to this port instead of the server's own (two servers on one loopback address).
  void SetPingPortForTest(int port) { pingPort_ = port; }
  void SetMaxReceivedPingsForTest(std::size_t n) { maxReceivedPings_ = n; }
  int Port() const { return port_; }
  // One datagram as the reader hands it over (fuzzing and tests).
  void HandlePacketForTest(const std::uint8_t* d, std::size_t n, const platform::UdpAddr& from) {
    HandlePacket(d, n, from);
  }
  std::size_t PendingForTest() const;

 private:
  struct PendingProbe {
    common::TimePoint created;
    bool async = false;
  };
  struct ReceivedPing {
    platform::UdpAddr from;
    std::string guid;
    common::TimePoint at;
  };
  struct NonceHash {
    std::size_t operator()(const connproxy::Nonce& n) const;
  };

  void ReadLoop();
  void Reaper(std::stop_token stop);
  void HandlePacket(const std::uint8_t* d, std::size_t n, const platform::UdpAddr& from);
  void Deliver(ProbeResult r);
  void Log(const std::string& line) const {
    if (log_) log_(line);
  }

  int port_;
  std::string guid_;
  std::function<void(const std::string&)> log_;
  std::shared_ptr<common::Clock> clock_;
  std::string listenHost_;
  int pingPort_ = 0;
  std::size_t maxReceivedPings_ = 4096;

  mutable std::mutex mu_;  // conn_, callback_, started_
  std::shared_ptr<platform::UdpSocket> conn_;
  std::shared_ptr<ProbeResults> callback_;
  bool started_ = false;
  std::stop_source quit_;

  mutable std::mutex probeMu_;
  std::unordered_map<connproxy::Nonce, PendingProbe, NonceHash> pendingProbes_;
  std::unordered_map<connproxy::Nonce, ReceivedPing, NonceHash> receivedPings_;

  std::once_flag stopOnce_;
  std::jthread reader_;
  std::jthread reaper_;
};

// Pings <address>:<port> up to four times, timeout/4 apart, and waits at most timeout for a pong
// carrying expectedGUID; returns the round-trip time of the answered ping.
common::Result<common::Duration> TunnelIDCheck(const std::string& address, int port, const std::string& ownGUID,
                                               const std::string& expectedGUID, common::Duration timeout);
// Tests: the check's socket binds to this host instead of every address.
void SetTunnelIDCheckBindHostForTest(std::string host);
// Empty: every address.
std::string TunnelIDCheckBindHost();

// A known peer pinged us through the tunnel: its last contact is now. Read-modify-write under the
// store's lock, so that a concurrent writer of the same peer's other fields loses nothing; a peer
// the store does not know stays unknown.
void NoteTunnelContact(models::PeerStateManager& states, const std::string& nodeID, models::Time now);

}  // namespace lumarest::daemon::datapath
