#pragma once
// The uplink bypass: while all-traffic mode sends everything into the tunnel, the agent's own
// destinations (servers, hubs, peers' public endpoints, the hosts that connect to this one) get a
// host route through the uplink's gateway. IPv4 only.
//
// bypassMu_ and inboundMu_ are never held together.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "intern/common/result.h"
#include "intern/wireguard/all-traffic.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::wireguard {

struct winUplink {
  std::string gw;
  int idx = 0;
  bool operator==(const winUplink&) const = default;
};

// The choice of findUplink over a route table and the host's address-to-index map: the default
// route of lowest metric (then lowest index) outside the tunnel, never "On-link".
std::optional<winUplink> ChooseUplink(const std::vector<winRoute>& table, const std::map<std::string, int>& addrIndex,
                                      const std::string& tunnelAddress);

// Where inbound connection attempts on the uplink come from; Start fails when no packet source
// can be opened.
class InboundWatch {
 public:
  virtual ~InboundWatch() = default;
  virtual common::Status Start(int ifIndex) = 0;
  virtual void Stop() = 0;
};

inline constexpr std::size_t kMaxBypassDests = 512;
inline constexpr std::size_t kMaxInboundDests = 256;

class UplinkBypass {
 public:
  // allTrafficServers: the addresses that never get a host route (DNS goes through the tunnel).
  UplinkBypass(AllTrafficDeps deps, std::function<std::vector<std::string>()> allTrafficServers);
  ~UplinkBypass();

  // Each text a bare address or "address:port".
  void BypassDest(const std::vector<std::string>& dests);
  // A host that connected over the uplink: ignored once the table holds kMaxInboundDests unless
  // already known, else passed to BypassDest. True when it was not known before and is now.
  bool RouteInbound(const std::string& address);
  // Removes one destination's host route and forgets it (expired inbound sources).
  void ForgetDest(const std::string& address);
  void SetMeshNetwork(const std::string& cidr);
  bool StartBypass();
  void StopBypass();
  void RestoreDests(const winUplink& uplink);
  std::optional<winUplink> FindUplink();
  std::optional<winUplink> CurrentUplink() const;
  bool Active() const { return active_.load(); }
  // The uplink adapter's IPv4 DNS servers while the bypass runs; empty otherwise.
  std::vector<std::string> UplinkDNS();
  // The socket hook of the agent's dialers: never fails the dial.
  void DialControl(const std::string& network, const std::string& address);

  void SetInboundWatch(std::shared_ptr<InboundWatch> watch);
  // Address to routed flag, for tests and diagnostics.
  std::map<std::string, bool> Dests() const;

 private:
  void RouteDestLocked(const std::string& dest);
  bool RouteHostExists(const std::string& dest, const winUplink& uplink);
  bool OnLocalNetwork(const IPAddr& addr);
  void StartInbound(int ifIndex);
  void StopInbound();

  AllTrafficDeps deps_;
  std::function<std::vector<std::string>()> servers_;

  std::atomic<bool> active_{false};
  mutable std::mutex valuesMu_;  // the two replaced-whole values below
  std::shared_ptr<const winUplink> uplink_;
  std::shared_ptr<const IPNet> mesh_;

  mutable std::mutex bypassMu_;
  std::map<std::string, bool> dests_;

  std::mutex inboundMu_;
  std::shared_ptr<InboundWatch> inbound_;
  int inboundIfIdx_ = 0;
  bool inboundOn_ = false;
  bool noInboundSaid_ = false;
};

}  // namespace lumarest::wireguard
