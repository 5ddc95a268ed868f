#include "cmd/lumarest/daemon/connection/connection-check.h"

#include <algorithm>
#include <random>
#include <set>
#include <string_view>

#include "cmd/lumarest/daemon/connection/connection-config.h"
#include "intern/logging/logging.h"
#include "pkg/peer/peer.h"

namespace lumarest::daemon::connection {

namespace {

PeerList Share(std::shared_ptr<const models::Config> record, std::vector<const models::Peer*> peers) {
  struct Held {
    std::shared_ptr<const models::Config> record;
    std::vector<const models::Peer*> peers;
  };
  auto held = std::make_shared<const Held>(Held{std::move(record), std::move(peers)});
  return PeerList(held, &held->peers);
}

}  // namespace

ConnectionChecker::ConnectionChecker(CheckDeps deps, std::shared_ptr<CheckLists> lists)
    : d_(std::move(deps)), lists_(lists ? std::move(lists) : std::make_shared<CheckLists>()) {
  if (!d_.clock) d_.clock = common::RealClock();
  if (!d_.testAllPeers) d_.testAllPeers = [](const std::vector<const models::Peer*>&) {};
  if (!d_.setAllowedIPs)
    d_.setAllowedIPs = [](const std::string&, const std::vector<wireguard::IPNet>&) { return common::Status{}; };
  if (!d_.updatePeerAllowedIPs) d_.updatePeerAllowedIPs = [](const std::string&, const std::string&) {
    return common::Status{};
  };
  if (!d_.clearPortRollState) d_.clearPortRollState = [] {};
  if (!d_.routeIPsForGateway) d_.routeIPsForGateway = [](const models::Peer&) { return std::vector<std::string>{}; };
  if (!d_.shuffle)
    d_.shuffle = [](std::vector<const models::Peer*>& v) {
      const auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
      std::mt19937_64 gen(static_cast<std::uint64_t>(seed));
      std::shuffle(v.begin(), v.end(), gen);
    };
  if (!d_.hubOnline)
    d_.hubOnline = [clock = d_.clock](common::TimePoint t) {
      return peer::HubOnline(t, clock->Now());  // corrects by the server's clock itself
    };
}

PeerList ConnectionChecker::priorityPeers() const {
  std::lock_guard lock(lists_->mu);
  return lists_->priority;
}

PeerList ConnectionChecker::relayHosts() const {
  std::lock_guard lock(lists_->mu);
  return lists_->relayHosts;
}

PeerList ConnectionChecker::regularPeers() const {
  std::lock_guard lock(lists_->mu);
  return lists_->regular;
}

void ConnectionChecker::categorizePeers(const std::shared_ptr<const models::Config>& record) {
  const models::Config& cfg = *record;
  std::vector<const models::Peer*> priority, relays, regular;
  for (const auto& s : cfg.Wireguard.Servers) {
    if (d_.hubOnline(s.ConnectedHub))
      priority.push_back(&s);
    else
      logging::Tracef("conn", "skipping offline server {}", s.Name);
  }
  std::set<std::string_view> servers;
  for (const auto* s : priority) servers.insert(s->NodeID);
  for (const auto& p : cfg.Wireguard.Peers) {
    if (!d_.hubOnline(p.ConnectedHub)) {
      logging::Tracef("conn", "skipping offline peer {}", p.Name);
    } else if (p.RelayHost) {
      relays.push_back(&p);
    } else if (!servers.count(p.NodeID)) {
      regular.push_back(&p);
    }
  }
  for (const auto& s : cfg.Wireguard.Servers)
    if (s.RelayHost && d_.hubOnline(s.ConnectedHub)) relays.push_back(&s);
  for (const auto* r : relays)
    if (!servers.count(r->NodeID)) priority.push_back(r);

  // Shuffled before it is shared: the order of the tests changes from one check to the next.
  if (!regular.empty()) d_.shuffle(regular);
  auto p = Share(record, std::move(priority)), rh = Share(record, std::move(relays)),
       rg = Share(record, std::move(regular));
  std::lock_guard lock(lists_->mu);
  lists_->priority = std::move(p);
  lists_->relayHosts = std::move(rh);
  lists_->regular = std::move(rg);
}

void ConnectionChecker::clearAllDirectState(const models::Config& cfg) {
  int changed = 0;
  auto clear = [&](const models::Peer& p) {
    if (p.RelayHost) return;
    (void)d_.setAllowedIPs(p.PublicKey, {});
    if (d_.stateManager)
      d_.stateManager->ModifyPeerState(p.NodeID, [](models::PeerState& s, bool) {
        s.ConnectMethod = models::kStateUnknown;
        s.DirectCheckFailed = 0;
        s.DirectCheckNext = {};
      });
    ++changed;
  };
  for (const auto& s : cfg.Wireguard.Servers) clear(s);
  for (const auto& p : cfg.Wireguard.Peers) clear(p);
  d_.clearPortRollState();
  logging::Debugf("conn", "cleared /32 and backoff for {} peers (start on relay)", changed);
}

void ConnectionChecker::updateRelayAllowedIPs(const models::Config& cfg) {
  if (cfg.Wireguard.Self && cfg.Wireguard.Self->RelayHost) {
    logging::Tracef("conn", "skipping relay AllowedIPs update (self is relay host)");
    return;
  }
  logging::Tracef("conn", "updating relay host AllowedIPs based on actual usage");
  const auto relays = relayHosts();
  bool activeChosen = false;
  for (const auto* relay : *relays) {
    const models::Peer& rh = *relay;
    models::PeerState st;
    if (d_.stateManager) st = d_.stateManager->GetPeerState(rh.NodeID).first;
    if (st.ConnectMethod != models::kStateRHost) {
      logging::Tracef("conn", "relay host {} is not active (state={}), skipping", rh.Name,
                      models::ConnectionStateString(st.ConnectMethod));
      continue;
    }
    std::vector<wireguard::IPNet> nets;
    if (!activeChosen) {
      activeChosen = true;
      logging::Tracef("conn", "active relay selected: {}", rh.Name);
      nets = wireguard::ParseIPList(rh.SecureIP + "," + cfg.Wireguard.Network);
      logging::Tracef("conn", "relay host {} is active, gets subnet {}", rh.Name, cfg.Wireguard.Network);
    } else {
      nets = wireguard::ParseIPList(rh.SecureIP);
      logging::Tracef("conn", "relay host {} is standby, no subnet", rh.Name);
    }
    if (rh.NetworkGateway) {
      bool any = false;
      for (const auto& r : d_.routeIPsForGateway(rh)) {
        auto n = ParseIPNet(r);
        if (!n) continue;
        any = true;
        const auto text = n->String();
        if (std::none_of(nets.begin(), nets.end(), [&](const wireguard::IPNet& x) { return x.String() == text; }))
          nets.push_back(*n);
      }
      if (any) logging::Tracef("conn", "relay host {} is also NetworkGateway, added route IPs", rh.Name);
    }
    if (auto s = d_.setAllowedIPs(rh.PublicKey, nets); !s.ok()) {
      logging::Errorf("conn", "failed to update relay host {} AllowedIPs: {}", rh.Name, s.Message());
      continue;
    }
    std::string joined;
    for (const auto& n : nets) joined += (joined.empty() ? "" : ",") + n.String();
    if (auto s = d_.updatePeerAllowedIPs(rh.NodeID, joined); !s.ok())
      logging::Errorf("conn", "failed to save relay host {} AllowedIPs to config: {}", rh.Name, s.Message());
    logging::Tracef("conn", "relay host {} AllowedIPs: {}", rh.Name, joined);
  }
}

void ConnectionChecker::ConnectionCheck(const std::shared_ptr<const models::Config>& record,
                                        bool firstSyncAfterTunnelStart) {
  const models::Config& cfg = *record;
  logging::Tracef("conn", "starting connection check on {}", "windows");
  categorizePeers(record);
  const auto priority = priorityPeers();
  const auto regular = regularPeers();
  logging::Tracef("conn", "processing {} priority, {} regular peers", priority->size(), regular->size());

  // priority and regular keep the peers alive for the run.
  std::vector<const models::Peer*> list;
  list.reserve(priority->size() + regular->size());
  list.insert(list.end(), priority->begin(), priority->end());
  if (firstSyncAfterTunnelStart) {
    clearAllDirectState(cfg);
    std::size_t probe = 0;
    for (const auto* p : *regular)
      if (p->HasProbe()) {
        list.push_back(p);
        ++probe;
      }
    logging::Infof("conn", "first sync: testing {} peers ({} priority + {} probe), skipping {} legacy", list.size(),
                   priority->size(), probe, regular->size() - probe);
  } else {
    list.insert(list.end(), regular->begin(), regular->end());
  }
  d_.testAllPeers(list);
  updateRelayAllowedIPs(cfg);
  if (d_.stateManager) d_.stateManager->Save();
  logging::Tracef("conn", "connection check complete");
}

}  // namespace lumarest::daemon::connection
