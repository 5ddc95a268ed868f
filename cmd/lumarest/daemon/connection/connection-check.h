#pragma once
// The connection check of every sync: hubs, relay hosts and the other peers sorted into three
// lists, tested through the orchestrator, then one relay host chosen to carry the network's
// relayed traffic. The lists are replaced whole, so a reader on another thread (a retest asking
// whether any relay host is still reachable) sees either the previous or the new list.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::daemon::connection {

// Peers of one shared configuration record, which the list holds: valid however long a reader keeps it.
using PeerList = std::shared_ptr<const std::vector<const models::Peer*>>;

struct CheckDeps {
  std::shared_ptr<common::Clock> clock;
  models::PeerStateManager* stateManager = nullptr;
  // TestAllPeers of a new orchestrator; the peers stay valid until it returns.
  std::function<void(const std::vector<const models::Peer*>&)> testAllPeers;
  // The device's allowed networks of one peer (keepalive off for an empty list).
  std::function<common::Status(const std::string& publicKey, const std::vector<wireguard::IPNet>& nets)> setAllowedIPs;
  // The live configuration record's AllowedIPs text of one peer, not saved.
  std::function<common::Status(const std::string& nodeID, const std::string& allowedIPs)> updatePeerAllowedIPs;
  std::function<void()> clearPortRollState;
  std::function<std::vector<std::string>(const models::Peer&)> routeIPsForGateway;
  // In place; default: uniform, seeded from the time in nanoseconds.
  std::function<void(std::vector<const models::Peer*>&)> shuffle;
  // Default: the hub's 300 s window on the clock, corrected by the server's clock offset.
  std::function<bool(common::TimePoint connectedHub)> hubOnline;
};

// The three lists, kept from one check to the next.
struct CheckLists {
  std::mutex mu;
  PeerList priority = std::make_shared<const std::vector<const models::Peer*>>();
  PeerList relayHosts = std::make_shared<const std::vector<const models::Peer*>>();
  PeerList regular = std::make_shared<const std::vector<const models::Peer*>>();
};

class ConnectionChecker {
 public:
  // Lists of their own unless given.
  explicit ConnectionChecker(CheckDeps deps, std::shared_ptr<CheckLists> lists = nullptr);

  // The whole check on a shared record (not null, never changed), which the lists keep.
  // firstSyncAfterTunnelStart: every direct path is dropped first and peers without probe support
  // wait for the next check.
  void ConnectionCheck(const std::shared_ptr<const models::Config>& cfg, bool firstSyncAfterTunnelStart);

  void categorizePeers(const std::shared_ptr<const models::Config>& cfg);
  void clearAllDirectState(const models::Config& cfg);
  void updateRelayAllowedIPs(const models::Config& cfg);

  PeerList priorityPeers() const;
  PeerList relayHosts() const;
  PeerList regularPeers() const;

 private:
  CheckDeps d_;
  std::shared_ptr<CheckLists> lists_;
};

}  // namespace lumarest::daemon::connection
