#pragma once
// The packet gateway: a user-space IPv4 router on diverting packet handles. Overlay peers reach
// networks beyond this host through source NAT; with access control on, overlay packets to this
// host are passed, dropped or rejected by an ordered rule list, and only allowed overlay sources
// are forwarded out.
//
// Threat note. Every packet is outside input: from overlay peers (authenticated by the tunnel,
// not trusted), from the LAN and from the Internet (replies to translated flows, and anything
// else that reaches the NAT port range). Packets are read only within their received length and
// only 20-byte IPv4 headers are translated (no option byte is ever read as a port); fragments
// after the first follow their first fragment or are dropped. A reply is translated only to an
// existing translation, and a TCP reply only from an address its flow sent to. Tables are
// bounded: ports and identifiers by their ranges, flows per inner source, fragments by count.
// Rejections never answer a reset or an ICMP error, are rate-limited per source, and leave
// towards the overlay only; the WireGuard and proxy ports are never handed out as NAT ports, so a
// remote host cannot reach them through a translation.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/platform/adapters.h"
#include "intern/platform/packet-handle.h"
#include "intern/windivfw/acl.h"
#include "intern/windivfw/conntrack.h"
#include "intern/windivfw/ipv4.h"

namespace lumarest::windivfw {

struct Mode {
  bool EnableNAT = false;
  bool EnableACL = false;
};

struct Config {
  std::string PublicIP;
  std::string PrivateSubnet;
  std::uint16_t StartPort = 0;
  std::uint16_t EndPort = 0;
  std::uint16_t StartICMPID = 0;
  std::uint16_t EndICMPID = 0;
  std::uint16_t WGPort = 0;
  std::uint16_t ProxyPort = 0;
  std::uint16_t IDPort = 0;
  std::uint16_t TunnelIDPort = 0;
  std::vector<ACLRule> ACLRules;
  std::string ACLSourceSubnet;
  bool AllowPing = false;
  bool Verbose = false;
  windivfw::Mode Mode;
};

// What the gateway asks of the host; tests replace each.
struct Deps {
  platform::PacketOpener open;                                          // default: the system's
  std::function<common::Result<std::vector<platform::Adapter>>()> interfaces;  // default: platform::Adapters
  std::shared_ptr<common::Clock> clock;                                 // default: the real clock
  std::function<void(const std::string&)> verbose;                      // default: standard output
  // How long stopping the hairpin waits for its loop before leaving the handle to a closer.
  std::chrono::milliseconds hairpinStopWait{2000};
};

// A virtual device: its overlay address and its real address on the local network.
struct VDevEntry {
  std::string SecureIP;
  std::string TargetIP;
};

// A failed hairpin open is tried again this long after.
inline constexpr std::chrono::seconds kHairpinRetry{60};

// The virtual devices: overlay address to real LAN address. Replaced whole; never changed.
struct VDevTable {
  std::unordered_map<std::uint32_t, std::uint32_t> secureToTarget;
  std::unordered_set<std::uint32_t> targets;
};

struct NATFlow {
  std::string protocol;  // "TCP", "UDP"; empty for echo flows
  std::uint16_t natPort = 0;
  std::string origSrcIP;
  std::uint16_t origSrcPort = 0;
  std::int64_t ageSeconds = 0;
  bool vdev = false;
  std::string origDstIP;  // only with vdev
};
struct NATEntries {
  std::vector<NATFlow> tcpUdp;
  std::vector<NATFlow> icmp;
  std::vector<std::pair<std::string, std::string>> vdev;  // secure, target
};

// Rejections per source: a burst, then a steady rate.
inline constexpr int kRejectBurst = 10;
inline constexpr int kRejectPerSecond = 10;
inline constexpr std::size_t kRejectSources = 4096;
inline constexpr std::size_t kPacketBuffer = 65535;
inline constexpr std::chrono::seconds kCleanupInterval{60};

class Gateway {
 public:
  static common::Result<std::unique_ptr<Gateway>> New(Config config, Deps deps = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  common::Status Start();
  // Shuts the handles down, cancels blocked receives, joins the loops and closes the handles.
  void Stop();
  void SetMode(bool nat, bool acl);
  // No list clears the rules; a list (even empty) replaces them.
  common::Status UpdateACL(const std::optional<std::vector<ACLRule>>& rules);
  // No list: every overlay source may be forwarded; a list (even empty): only those.
  void UpdateNetworkACL(const std::optional<std::vector<std::string>>& allowed);
  void SetVDevTable(std::shared_ptr<const VDevTable> table);
  // Replaces the virtual-device table whole (entries that are not dotted IPv4 are skipped) and,
  // while running, brings the hairpin handle in line with the new overlay addresses.
  void UpdateVDev(const std::vector<VDevEntry>& entries);

  std::map<std::string, std::int64_t> GetNATStats() const;
  NATEntries GetNATEntries() const;

  // One clean-up now (the owned timer runs it every minute).
  void CleanupStaleEntries();
  bool Running() const;
  const Config& config() const { return config_; }

  // The filters Start opens, from the current interface facts.
  std::string ACLFilter() const;
  std::string ForwardFilter() const;
  std::string ReturnFilter(const std::string& vpnIP) const;
  // Catches this host's own packets to its virtual devices' overlay addresses.
  static std::string HairpinFilter(const std::string& vpnIP, const std::vector<std::string>& secureIPs);
  // Whether the interfaces found at Start (the VPN and the physical one) are still what the host
  // has; a gateway whose interfaces moved must be replaced.
  bool InterfacesChanged() const;

  // One packet through a loop's handling, for tests, fuzzing and benchmarks; the handle is the
  // one the loop sends on. One caller per loop at a time (the loop's own snapshots are reused).
  enum class Loop { kOutbound, kReturn, kAccess, kHairpin };
  void HandlePacket(Loop loop, std::span<std::uint8_t> packet, platform::PacketAddress& addr,
                    platform::PacketHandle& handle);
  // Interface facts, set by Start; tests of HandlePacket set them directly.
  void SetInterfacesForTest(std::uint32_t vpnIfIdx, std::uint32_t physIfIdx, const std::string& vpnIP);

 private:
  Gateway(Config config, Deps deps);

  void RunLoop(Loop loop, platform::PacketHandle* handle);
  void CleanupLoop(std::stop_token stop);

  void Outbound(std::span<std::uint8_t> p, platform::PacketAddress& addr, platform::PacketHandle& h);
  void Return(std::span<std::uint8_t> p, platform::PacketAddress& addr, platform::PacketHandle& h);
  void Access(std::span<std::uint8_t> p, platform::PacketAddress& addr, platform::PacketHandle& h);
  void Hairpin(std::span<std::uint8_t> p, platform::PacketAddress& addr, platform::PacketHandle& h);
  bool HairpinOut(std::span<std::uint8_t> p);
  void OutboundVdev(std::span<std::uint8_t> p, platform::PacketAddress& addr, platform::PacketHandle& h,
                    std::uint32_t src, std::uint8_t proto, std::uint32_t dst);
  void HairpinIfIdx(platform::PacketAddress& addr, std::uint32_t dst) const;
  // Both under runMu_.
  void SyncHairpin(bool retry);
  void StopHairpin();
  void RetryHairpin();
  bool NatRewrite(std::span<std::uint8_t> p, std::uint32_t src, std::uint8_t proto, std::uint32_t dst,
                  std::uint32_t secureIP);
  bool ICMPErrorReturn(std::span<std::uint8_t> p, std::uint32_t src, std::uint32_t dst);
  void SendRejection(std::span<const std::uint8_t> p, const platform::PacketAddress& addr, std::uint8_t proto,
                     platform::PacketHandle& h);
  bool RejectAllowed(std::uint32_t src);
  void Inject(std::span<std::uint8_t> p, platform::PacketAddress& addr, platform::PacketHandle& h);
  static void Pass(std::span<std::uint8_t> p, const platform::PacketAddress& addr, platform::PacketHandle& h);
  bool VerboseOn() const { return config_.Verbose; }
  void Print(const std::string& line) const;

  Config config_;
  Deps deps_;
  std::uint32_t publicIP_ = 0;
  Network overlay_;
  std::optional<Network> aclSource_;

  // What the loops read per packet: published under tablesMu_, and each loop keeps its own
  // copy, refreshed when the version moves, so a packet costs one atomic load.
  struct Tables {
    std::shared_ptr<ACL> acl;
    std::shared_ptr<const ACL::Compiled> rules;
    std::shared_ptr<const std::unordered_set<std::uint32_t>> allowed;
    std::shared_ptr<const VDevTable> vdev;
  };
  struct LoopTables {
    std::uint64_t version = 0;
    Tables t;
  };
  const Tables& Current(Loop loop);
  Tables Published() const;
  void Publish(const std::function<void(Tables&)>& change);

  std::mutex aclMu_;  // serialises changes of the rule set
  mutable std::mutex tablesMu_;
  Tables tables_;
  std::atomic<std::uint64_t> tablesVersion_{1};
  std::array<LoopTables, 4> loopTables_;
  std::atomic<bool> natEnabled_{false};
  std::atomic<bool> aclEnabled_{false};

  ConnTrack conn_;

  // Set by Start before the loops run, read-only afterwards.
  std::uint32_t vpnIfIdx_ = 0;
  std::uint32_t physIfIdx_ = 0;
  std::uint32_t vpnIP_ = 0;
  std::string vpnIPText_;

  mutable std::mutex runMu_;
  bool running_ = false;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<platform::PacketHandle> aclHandle_, natInHandle_, natOutHandle_;
  std::vector<std::thread> loops_;
  std::jthread cleanup_;

  // The hairpin: its loop ends when stop is set and its handle is shut down; done is set by the
  // loop as it ends. A loop that does not end in time is left to a closer, which Stop joins.
  struct HairpinRun {
    std::unique_ptr<platform::PacketHandle> handle;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread loop;
  };
  std::shared_ptr<HairpinRun> hp_;
  std::string hpKey_;
  std::optional<common::TimePoint> hpFailedAt_;
  std::vector<std::thread> hpClosers_;
  std::atomic<std::uint32_t> hpIfIdx_{0};

  std::mutex rejectMu_;
  struct Bucket {
    double tokens = kRejectBurst;
    common::TimePoint last{};
  };
  std::unordered_map<std::uint32_t, Bucket> rejectBuckets_;

  std::mutex warnMu_;
  std::unordered_map<std::uint64_t, common::TimePoint> passthroughWarned_;
};

// The process's gateway: empty until the firewall component makes one.
std::shared_ptr<Gateway> ProcessGateway();
void SetProcessGateway(std::shared_ptr<Gateway> gateway);

}  // namespace lumarest::windivfw
