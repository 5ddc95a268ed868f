#pragma once
// The user-space UDP proxy between WireGuard and the network. It owns the public WireGuard port;
// every peer gets a loopback socket that WireGuard uses as the peer's endpoint. Datagrams are
// framed plainly, masked, or inside QUIC look-alikes; probes prove paths and move entries.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "intern/common/channel.h"
#include "intern/common/clock.h"
#include "intern/common/fields.h"
#include "intern/common/task.h"
#include "intern/common/result.h"
#include "intern/platform/poller.h"
#include "intern/platform/udp.h"
#include "pkg/connproxy/packet.h"
#include "pkg/connproxy/stream.h"
#include "pkg/connproxy/transform.h"

namespace lumarest::connproxy {

using platform::UdpAddr;
using platform::UdpSocket;
// One finished log line (the proxy formats only what a given function will receive).
using LogFunc = std::function<void(const std::string&)>;

struct Config {
  int listenPort = 0;
  int wgPort = 0;
  std::shared_ptr<Transform> transform;  // required
  LogFunc log;
  LogFunc logDebug;
  LogFunc logTrace;
  std::string guid;
  bool isHub = false;
  std::function<bool()> traceOn;
  // Whether debug lines are wanted now; without it, whenever logDebug is set. Lines are formatted
  // only when they are wanted.
  std::function<bool()> debugOn;
  std::function<void(const std::string& guid, const std::string& oldKey, const std::string& newKey)> onRoam;
  platform::SocketControl control;
  std::shared_ptr<common::Clock> clock;  // RealClock() when empty
  // WireGuard's current listen port, asked when WireGuard's datagrams come from another port than
  // the one the proxy delivers to; optional. It may do I/O: the proxy holds no lock around it.
  std::function<int()> wgListenPort;
};

struct ProbeResult {
  std::string endpoint;
  Nonce nonce{};
  std::string guid;
  common::Duration rtt{0};
  bool success = false;
  bool initiator = false;
};
using ProbeChannel = common::Channel<ProbeResult>;

struct PeerStatus {
  int localPort = 0;
  std::string endpoint;
  std::string guid;
  std::string name;
  bool cloaked = false;
  bool registered = false;
  std::string lastSeen;
  std::string observed;
  std::string observedAge;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("localPort", &PeerStatus::localPort),
                           common::Field("endpoint", &PeerStatus::endpoint),
                           common::Field("guid", &PeerStatus::guid, common::kOmitEmpty),
                           common::Field("name", &PeerStatus::name, common::kOmitEmpty),
                           common::Field("cloaked", &PeerStatus::cloaked),
                           common::Field("registered", &PeerStatus::registered),
                           common::Field("lastSeen", &PeerStatus::lastSeen),
                           common::Field("observed", &PeerStatus::observed, common::kOmitEmpty),
                           common::Field("observedAge", &PeerStatus::observedAge, common::kOmitEmpty));
  }
};

struct PeerIdentity {
  std::string pubKey;
  std::string guid;
  std::string name;
  bool cloaked = false;
  int wgLoopPort = 0;
};

struct PeerEntry {
  bool cloaked = false;
  int localPort = 0;
  std::string guid;
  std::string name;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("cloaked", &PeerEntry::cloaked),
                           common::Field("localPort", &PeerEntry::localPort, common::kOmitEmpty),
                           common::Field("guid", &PeerEntry::guid, common::kOmitEmpty),
                           common::Field("name", &PeerEntry::name, common::kOmitEmpty));
  }
};

struct ProxyState {
  int version = 1;
  std::string nodeID;
  bool selfCloak = false;
  std::map<std::string, PeerEntry> peers;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("version", &ProxyState::version),
                           common::Field("nodeID", &ProxyState::nodeID, common::kOmitEmpty),
                           common::Field("selfCloak", &ProxyState::selfCloak, common::kOmitEmpty),
                           common::Field("peers", &ProxyState::peers));
  }
};

// "45s", "1m30s", "2h0m5s"; zero is "0s". Cut to whole seconds.
std::string DurationText(common::Duration d);

class Proxy : public std::enable_shared_from_this<Proxy>, public StreamHost {
 public:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;

  static common::Result<std::shared_ptr<Proxy>> New(Config config);
  ~Proxy() override;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // --- life cycle and sockets
  common::Status Start();
  void Stop();
  std::optional<UdpAddr> Addr() const;
  void UpdateWGAddr(int port);
  common::Status RebindPublicSocket();
  common::Result<int> RebindPublicPort();
  std::shared_ptr<UdpSocket> Conn() const { return conn_.load(); }
  // The read loop or a timer ended by an exception: the proxy no longer relays or reaps, and its
  // owner builds a new one.
  bool Dead() const { return dead_.load(); }
  int WGPort() const { return UdpAddr::Unpack(wgAddr_.load()).port; }

  // --- peer table
  int RegisterPeer(const std::string& endpoint, bool cloaked, const std::string& guid, const std::string& name,
                   bool staticEndpoint);
  void Reconcile(std::map<std::string, int> wanted);
  void CorrelateAuto(const std::vector<PeerIdentity>& identities);
  ProxyState SaveState(const std::string& nodeID, bool selfCloak) const;
  int RestorePortHints(const ProxyState* state, const std::string& nodeID, bool selfCloak);

  // --- roaming and stalls
  int RoamPeer(const std::string& guid, const std::string& address);
  std::pair<int, common::TimePoint> HandshakeStall(const std::string& guid) const;

  // --- queries
  std::map<int, std::string> PeerEndpoints() const;
  std::map<int, bool> PeerCloaked() const;
  std::vector<PeerStatus> PeerInfoMap() const;
  std::string GetEndpointByGUID(const std::string& guid) const;
  void UpdatePeerCandidates(const std::string& guid, std::vector<std::string> candidates);
  std::pair<std::string, std::vector<std::string>> GetPeerCandidates(const std::string& guid) const;
  std::string GetObservedEndpoint(const std::string& guid) const;
  void ClearObservedEndpoint(const std::string& guid);
  bool HasPeer(const std::string& key) const;
  void UnregisterPeer(const std::string& key);
  int GetLocalPortByGUID(const std::string& guid) const;
  int GetLocalPortByRemoteEndpoint(const std::string& ip, int port) const;
  std::map<std::string, std::string> GetDiscoveredEndpoints() const;
  std::pair<std::int64_t, std::int64_t> GetPromotionStats() const {
    return {probePromotions_.load(), correlatePromotions_.load()};
  }
  void SetMaxPeers(int n) { maxPeers_.store(n); }

  // --- Initials and probes
  bool SendQUICInitialTo(const std::string& guid);
  void SetProbeCallback(std::shared_ptr<ProbeChannel> ch);
  // The cloak flag comes from the entry that holds the address (as its key, observed address or
  // candidate), or from the GUID's entry when a GUID is given.
  common::Status SendProbe(const std::string& address, const Nonce& nonce, const std::string& guid = {});

  // --- streams beside UDP and the path rules
  std::shared_ptr<StreamLink> AttachStream(const std::string& guid, std::shared_ptr<PacketStream> stream,
                                           StreamMode mode) override;
  bool HasRegisteredGUID(const std::string& guid) const override;
  std::function<void()> WatchPath(const std::string& guid) override;
  bool PathWantsStream(const std::string& guid) const override;
  std::pair<bool, common::TimePoint> StreamPath(const std::string& guid) const override;

  // --- test seams
  using ListenFunc = std::function<common::Result<std::shared_ptr<UdpSocket>>(const std::string& address)>;
  void SetListenFuncForTest(ListenFunc f) { listenForTest_ = std::move(f); }
  std::uint64_t ReaperRoundsForTest() const { return reaperRounds_.load(); }
  std::uint64_t TickerRoundsForTest() const { return tickerRounds_.load(); }
  std::size_t PendingProbesForTest() const;
  // One datagram from src through the read loop's dispatch, as if the public socket had read it.
  void DispatchForTest(std::span<std::uint8_t> datagram, const UdpAddr& src);
  // Runs in each path round after the watched list was taken, before the GUID's entry is marked;
  // set before the first round.
  void SetPathRoundHookForTest(std::function<void(const std::string& guid)> f) { pathRoundHook_ = std::move(f); }

 private:
  explicit Proxy(Config config);

  struct PendingProbe {
    UdpAddr addr;
    common::TimePoint created;
    bool internal = false;  // our own check of an unverified address: no result is delivered
  };
  struct ReceivedPing {
    UdpAddr addr;
    std::string guid;
    common::TimePoint created;
  };
  struct NonceHash {
    std::size_t operator()(const Nonce& n) const;
  };
  struct AutoBucket {
    double tokens = 0;
    common::TimePoint at;
  };
  // A payload for WireGuard waiting in the read loop's queue.
  struct Outgoing {
    platform::UdpMessage msg;
  };

  // logging
  bool Tracing() const;
  bool Debugging() const;
  template <typename... A>
  void Info(fmt::format_string<A...> f, A&&... a) const;
  template <typename... A>
  void Debug(fmt::format_string<A...> f, A&&... a) const;
  template <typename... A>
  void Trace(fmt::format_string<A...> f, A&&... a) const;
  void LogRWErr(const std::string& line, const common::Error& err) const;

  common::Result<std::shared_ptr<UdpSocket>> ListenPublic(const std::string& address);
  void Spawn(std::function<void()> fn);
  void Halt();
  common::TimePoint Now() const { return clock_->Now(); }

  // read loop and inbound (one thread)
  void Loop();
  // Classifies and delivers n datagrams read from the public socket (they are consumed).
  void Dispatch(platform::UdpMessage* in, int n);
  EntryPtr LookupPeer(const UdpAddr& src, std::span<const std::uint8_t> d, common::TimePoint now);
  std::optional<std::span<std::uint8_t>> InboundPacket(std::span<std::uint8_t> d, const EntryPtr& e,
                                                       const UdpAddr& src, common::TimePoint now, bool tracing);
  void HandleHubRemote(std::span<std::uint8_t> d, const UdpAddr& src, common::TimePoint now, bool tracing);
  // viaStream: the messages came over e's stream (srcs is then unused).
  void DeliverToWG(const EntryPtr& e, platform::UdpMessage* msgs, int n, const UdpAddr* srcs,
                   common::TimePoint now, bool viaStream = false);
  void NoteInboundInit(const EntryPtr& e, std::span<const std::uint8_t> payload, const UdpAddr& src,
                       common::TimePoint now);

  // peer table (peersMu_ held where named Locked)
  EntryPtr GetOrCreatePeer(const UdpAddr& src, common::TimePoint now);
  bool AutoCreationAllowed(std::uint32_t ip, common::TimePoint now);
  EntryPtr RegisteredByGUIDLocked(const std::string& guid) const;
  EntryPtr FirstRegisteredByGUIDLocked(const std::string& guid) const;
  EntryPtr FindLocked(const UdpAddr& key) const;
  void IndexLocked(const EntryPtr& e);
  void UnindexLocked(const EntryPtr& e);
  void DropEntryLocked(const EntryPtr& e);
  void RemovePeerLocked(const EntryPtr& e);
  void AdoptLocked(const EntryPtr& a, const EntryPtr& r, const std::string& guid, const std::string& name,
                   bool cloaked, std::optional<UdpAddr> observed, const std::string& reason);
  // wgProven: WireGuard answered a handshake initiation that came from n. Without it a static
  // entry stays exactly as it is.
  bool MovePeerLocked(const EntryPtr& e, const UdpAddr& n, const std::string& reason, common::TimePoint now,
                      bool wgProven);
  void SetCandidateLocked(const EntryPtr& e, const UdpAddr& n);
  void ClearCandidateLocked(const EntryPtr& e);
  EntryPtr CandidateLocked(std::uint64_t addr) const;
  EntryPtr MakeEntry(std::shared_ptr<UdpSocket> sock, const UdpAddr& remote, common::TimePoint now);
  // What a registration needs a new loopback socket for (made before the table is locked).
  struct SocketPlan {
    bool need = false;
    int port = 0;
    bool fallback = false;  // any port when this one cannot be had
    bool operator==(const SocketPlan&) const = default;
  };
  SocketPlan PlanRegistrationLocked(const std::optional<UdpAddr>& resolved, const std::string& guid) const;
  void RecoverZombiePeer(const EntryPtr& e, const common::Error& err);
  void NotifyRoam(const std::string& guid, const std::string& oldKey, const std::string& newKey);

  // outbound: one thread serves every loopback socket
  struct LoopReg;
  // The socket's datagrams from WireGuard go out for e from now on.
  void AttachLoop(const EntryPtr& e, const std::shared_ptr<UdpSocket>& sock);
  // Closes the socket and takes it off the loop. Cheap: callable under the table lock.
  void RetireLoop(const std::shared_ptr<UdpSocket>& sock);
  void LoopbackLoop(std::stop_token stop);
  void FreeRetiredLoops();
  // Relays n datagrams read from e's loopback socket (each with headroom before it).
  void RelayFromWG(const EntryPtr& e, platform::UdpMessage* in, int n, std::uint8_t* scratch, common::TimePoint now,
                   bool tracing);
  // Returns the datagram to send (inside buf or scratch), or an empty span.
  std::span<const std::uint8_t> OutboundFrame(const EntryPtr& e, std::uint8_t* headroomStart, std::size_t n,
                                              std::size_t cap, bool cloaked, std::uint8_t* scratch,
                                              const UdpAddr& dest, common::TimePoint now);
  void PromoteVerified(const EntryPtr& e, const UdpAddr& n);
  // The address of a pending initiation that a response or cookie reply with this receiver
  // index answers; a response uses it up.
  std::optional<UdpAddr> AnsweredInit(const EntryPtr& e, std::uint32_t index, bool consume, common::TimePoint now);

  // streams and path rules
  struct StreamBox;
  class Link;
  // Whether e's outbound datagrams take its stream now.
  static bool UseStream(const Entry& e, const StreamBox& box);
  // Datagrams (each with headroom before it) from e's loopback socket out over its stream.
  void StreamOut(const EntryPtr& e, PacketStream& s, const platform::UdpMessage* in, int n, common::TimePoint now);
  void PathRound();
  void StepPath(const EntryPtr& e, const std::string& name, const std::string& guid);

  // reaper, Initials
  // Clock timers drive the periodic work, so a manual clock runs each round inside Advance.
  void Repeat(std::function<common::Duration()> interval, void (Proxy::*round)());
  void ReaperRound();
  void QuicInitialRound();
  bool QuicInitialAllowed(const UdpAddr& addr);
  void FillInitialFor(std::uint8_t* out, const EntryPtr& e, bool withReceiver) const;

  // probes
  void ProbeReaperRound();
  common::Status SendProbeOn(const std::shared_ptr<UdpSocket>& sock, const UdpAddr& addr, bool cloaked,
                             const Nonce& nonce, const std::string& receiverGUID, bool internal);
  std::optional<Bytes> HandleProbe(std::span<const std::uint8_t> pkt, const UdpAddr& from, bool deferred);
  void SendShortHeaderProbe(std::uint8_t type, const Nonce& nonce, const UdpAddr& to);
  void DeliverProbeResult(ProbeResult r);
  // A probe showed a GUID at an address. That proves nothing about the address: at most it
  // becomes the entry's candidate.
  void UpdatePeerEndpointByGUID(const std::string& guid, const UdpAddr& n);
  void NoteInboundByGUID(const std::string& guid);
  void VerifyAddress(const EntryPtr& e, const UdpAddr& n, common::TimePoint now);
  std::optional<ConnID> PeerRemoteCID(const UdpAddr& addr) const;
  bool CloakForAddress(const std::string& address, const UdpAddr& addr, const std::string& guid,
                       std::string& receiverGUID) const;

  Config config_;
  std::shared_ptr<common::Clock> clock_;
  std::atomic<std::shared_ptr<UdpSocket>> conn_;
  std::atomic<std::uint64_t> wgAddr_{0};

  mutable std::shared_mutex peersMu_;
  std::unordered_map<std::uint64_t, EntryPtr> peers_;
  std::unordered_map<std::uint64_t, EntryPtr> registeredByAddr_;
  std::unordered_map<std::uint32_t, std::vector<EntryPtr>> registeredByIP_;
  // Candidate address of a registered entry, when it is at another IP than the entry.
  std::unordered_map<std::uint64_t, EntryPtr> candidateByAddr_;
  std::optional<std::map<std::string, int>> portHints_;
  int autoEntries_ = 0;  // entries of peers_ that are not registered
  std::map<std::string, int> absentCycles_;

  std::mutex quicInitMu_;
  std::unordered_map<std::uint64_t, common::TimePoint> quicInitLast_;

  mutable std::mutex probeMu_;
  std::optional<std::unordered_map<Nonce, PendingProbe, NonceHash>> pendingProbes_;
  std::optional<std::unordered_map<Nonce, ReceivedPing, NonceHash>> receivedPings_;
  std::shared_ptr<ProbeChannel> probeCallback_;
  std::string probeGUID_;

  std::mutex verifyMu_;
  std::unordered_map<std::uint32_t, common::TimePoint> verifyBySource_;

  std::mutex autoRateMu_;
  std::unordered_map<std::uint32_t, AutoBucket> autoRate_;

  std::atomic<std::int64_t> probePromotions_{0};
  std::atomic<std::int64_t> correlatePromotions_{0};
  std::atomic<int> maxPeers_{1024};
  std::atomic<std::int64_t> lastLimitLine_{0};

  // GUIDs under the path rules; the round that runs them starts with the first.
  mutable std::mutex pathMu_;
  std::set<std::string> pathGUIDs_;
  bool pathStarted_ = false;

  std::unique_ptr<platform::UdpPoller> poller_;
  // The loopback sockets on the loop, by socket; retired ones wait for the loop thread to let go.
  std::mutex loopRegsMu_;
  std::unordered_map<const UdpSocket*, std::shared_ptr<LoopReg>> loopRegs_;
  std::vector<std::shared_ptr<LoopReg>> loopRetired_;

  void MarkDead(const std::string& what);
  // A datagram to a loopback socket from this source is WireGuard's (its port may have moved).
  bool FromWireGuard(const UdpAddr& src, common::TimePoint now);

  std::atomic<bool> dead_{false};
  // The socket the read loop is reading from, so that a rebind can wait until the loop has let go
  // of the old one (until then the old socket still takes a share of the port's datagrams).
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  const UdpSocket* loopSock_ = nullptr;
  std::atomic<std::int64_t> lastWGPortCheck_{0};
  std::stop_source quit_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::vector<std::jthread> threads_;
  std::mutex timersMu_;
  std::vector<common::Clock::TimerId> timers_;

  ListenFunc listenForTest_;
  std::function<void(const std::string& guid)> pathRoundHook_;
  std::atomic<std::uint64_t> reaperRounds_{0};
  std::atomic<std::uint64_t> tickerRounds_{0};
  // Last, so that its join runs before the members its tasks use are gone.
  common::TaskGroup tasks_;
};

// NewProxy as the agent calls it.
inline common::Result<std::shared_ptr<Proxy>> NewProxy(Config config) { return Proxy::New(std::move(config)); }

// Channel size for the probe results of a configuration with this many peers.
std::shared_ptr<ProbeChannel> NewProbeResultChannel(int peerCount);

}  // namespace lumarest::connproxy
