#pragma once
// The gateway's translation tables: which inner address and port (or echo identifier) was given
// which NAT port (or NAT identifier), which flows went to a virtual device's overlay address, and
// when each flow was last seen. Mappings are endpoint-independent for UDP and ICMP (hole punching
// relies on it); a TCP reply must come from an address its flow sent to.
//
// Keys are packed numbers and the port tables are arrays indexed by port, so a lookup is one
// hash probe or one index; a full range is known at once from a counter. One mutex guards it all
// and is never held across a packet send.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "intern/common/clock.h"

namespace lumarest::windivfw {

inline constexpr std::chrono::seconds kTCPTimeout{1800};
inline constexpr std::chrono::seconds kUDPTimeout{120};
inline constexpr std::chrono::seconds kICMPTimeout{30};
inline constexpr std::chrono::seconds kFragmentTimeout{30};
// One inner host cannot take the whole range from the others.
inline constexpr std::size_t kMaxFlowsPerSource = 4096;
inline constexpr std::size_t kMaxFragments = 1024;
// TCP destinations remembered per flow (the oldest is replaced).
inline constexpr std::size_t kTCPPeersPerFlow = 8;

struct ConnEntry {
  std::uint8_t Protocol = 0;
  std::uint32_t LocalIP = 0;
  std::uint16_t LocalPort = 0;
  std::uint32_t RemoteIP = 0;
  std::uint16_t RemotePort = 0;
  std::uint8_t State = 1;
  common::TimePoint LastSeen{};
  bool HasNAT = false;
  std::uint16_t NATPort = 0;
  std::uint32_t OriginalIP = 0;
  bool HasDNAT = false;
  std::uint32_t OrigDstIP = 0;
};

struct ConnStats {
  std::int64_t total = 0, tcp = 0, udp = 0, icmp = 0, snat = 0, dnat = 0;
};

// What a reply is translated back to.
struct Translation {
  std::uint32_t localIP = 0;
  std::uint16_t localPort = 0;
  bool hasDNAT = false;
  std::uint32_t origDstIP = 0;
};

class ConnTrack {
 public:
  ConnTrack(std::uint16_t startPort, std::uint16_t endPort, std::uint16_t startICMPID, std::uint16_t endICMPID,
            std::vector<std::uint16_t> reservedPorts = {});

  // Record the flow and give it its NAT port in one step; 0 when the range (or the source's
  // share) is exhausted, leaving no entry behind. secureIP is the virtual device's overlay
  // address the packet went to, or 0; remote is the TCP destination a reply may come from.
  std::uint16_t AllocatePort(std::uint8_t proto, std::uint32_t local, std::uint16_t localPort, std::uint32_t secureIP,
                             std::uint32_t remote, common::TimePoint now);
  // The NAT identifier of an inner echo source; 0 when exhausted.
  std::uint16_t AllocateICMPID(std::uint32_t local, std::uint16_t id, common::TimePoint now);
  // The same, and for an echo to a virtual device an entry keyed by the translated destination.
  std::uint16_t AllocateICMPIDWithDst(std::uint32_t local, std::uint16_t id, std::uint32_t translatedDst,
                                      std::uint32_t secureIP, common::TimePoint now);

  enum class Lookup { kNone, kFound, kForeign };
  // A reply to a NAT port; kForeign when a TCP reply comes from an address the flow never sent to.
  Lookup LookupByNATPort(std::uint8_t proto, std::uint16_t natPort, std::uint32_t remote, common::TimePoint now,
                         Translation& out);
  std::optional<std::pair<std::uint32_t, std::uint16_t>> LookupByICMPID(std::uint16_t natID) const;
  // The flow that went to a virtual device, by its translated destination.
  std::optional<Translation> LookupByDNAT(std::uint8_t proto, std::uint32_t remote, std::uint16_t remotePort,
                                          std::uint32_t local, std::uint16_t localPort, common::TimePoint now);

  // Fragments after the first carry no ports: they follow the translation of their first.
  // Keyed by the first fragment's addresses as received; the value is the source and the
  // destination it left with.
  void NoteFragment(bool outbound, std::uint32_t src, std::uint32_t dst, std::uint8_t proto, std::uint16_t ipID,
                    std::uint32_t newSrc, std::uint32_t newDst, common::TimePoint now);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> FragmentAddresses(bool outbound, std::uint32_t src,
                                                                           std::uint32_t dst, std::uint8_t proto,
                                                                           std::uint16_t ipID,
                                                                           common::TimePoint now) const;

  void Cleanup(common::TimePoint now);
  ConnStats Stats() const;
  std::vector<ConnEntry> Entries() const;

 private:
  struct FlowKey {
    std::uint32_t local = 0, remote = 0;
    std::uint16_t port = 0;
    std::uint8_t proto = 0;
    bool operator==(const FlowKey&) const = default;
  };
  struct FlowHash {
    std::size_t operator()(const FlowKey& k) const {
      std::uint64_t a = (std::uint64_t(k.local) << 32 | k.remote) * 0x9e3779b97f4a7c15ull;
      return static_cast<std::size_t>(a ^ (std::uint64_t(k.port) << 8 | k.proto) * 0xff51afd7ed558ccdull ^ (a >> 29));
    }
  };
  struct Flow {
    ConnEntry e;
    std::array<std::uint32_t, kTCPPeersPerFlow> peers{};
    std::uint8_t npeers = 0, nextPeer = 0;
  };
  struct IcmpSlot {
    std::uint16_t id = 0;
    common::TimePoint last{};
  };
  struct FragValue {
    std::uint32_t src = 0, dst = 0;  // as received, checked on use
    std::uint32_t newSrc = 0, newDst = 0;
    common::TimePoint expires{};
  };

  static std::uint64_t InnerIcmpKey(std::uint32_t addr, std::uint16_t id) { return std::uint64_t(addr) << 16 | id; }
  static std::uint64_t FragKey(bool out, std::uint32_t src, std::uint32_t dst, std::uint8_t proto, std::uint16_t id);
  int Space(std::uint8_t proto) const { return proto == 6 ? 0 : 1; }
  void EraseLocked(std::unordered_map<FlowKey, Flow, FlowHash>::iterator it);
  void AddPeerLocked(Flow& f, std::uint32_t remote);
  bool SourceFullLocked(std::uint32_t src) const;

  mutable std::mutex mu_;
  std::unordered_map<FlowKey, Flow, FlowHash> flows_;
  std::uint16_t startPort_, endPort_, nextPort_;
  std::vector<bool> reserved_;
  std::size_t usable_ = 0;
  // Per port space (TCP, other): the flow holding each port, or none.
  std::array<std::vector<std::optional<FlowKey>>, 2> ports_;
  std::array<std::size_t, 2> used_{};
  std::uint16_t startICMPID_, endICMPID_, nextICMPID_;
  std::vector<std::optional<std::uint64_t>> icmpIDs_;  // NAT identifier to inner key
  std::size_t icmpUsed_ = 0;
  std::unordered_map<std::uint64_t, IcmpSlot> icmpReverse_;
  std::unordered_map<std::uint32_t, std::size_t> perSource_;
  std::unordered_map<std::uint64_t, FragValue> fragments_;
};

}  // namespace lumarest::windivfw
