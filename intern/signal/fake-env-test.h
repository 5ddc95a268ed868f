#pragma once
// In-memory stores and tunnel device behind a SignalService's Env, for tests.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "intern/signal/fake-ws-test.h"
#include "intern/signal/signal.h"

namespace lumarest::signal::testing {

struct AllowedCall {
  std::string publicKey;
  std::vector<std::string> nets;  // CIDR texts
};

class FakeEnv {
 public:
  FakeEnv() {
    cfg.NodeName = "Office-PC";
    cfg.AccountID = "A1b2";
    cfg.SignalHub = "hub.node";
    cfg.Username = "alice";
    cfg.AuthToken = "tok-s3cret";
    cfg.ConfigServer = "https://hub.example.net";
    cfg.GUID = "guid-self";
  }

  Env Make() {
    Env e;
    e.clock = clock;
    e.dial = dialer.Func();
    e.userAgent = "Lumarest-Client/9.9.9";
    e.random = [this] {
      std::lock_guard lock(mu);
      return random;
    };
    e.configCopy = [this]() -> std::optional<models::Config> {
      std::lock_guard lock(mu);
      if (noConfig) return std::nullopt;
      return cfg;
    };
    e.getPeer = [this](const std::string& id) -> std::optional<models::Peer> {
      std::lock_guard lock(mu);
      for (const auto& p : cfg.Wireguard.Peers)
        if (p.NodeID == id) return p;
      return std::nullopt;
    };
    e.replacePeer = [this](const models::Peer& p) -> common::Status {
      std::lock_guard lock(mu);
      if (failSave) return common::Error("disk full");
      for (auto& q : cfg.Wireguard.Peers)
        if (q.NodeID == p.NodeID) {
          q = p;
          return {};
        }
      cfg.Wireguard.Peers.push_back(p);
      return {};
    };
    e.updatePeerEndpoint = [this](const std::string& id, const std::string& ep) -> common::Status {
      std::lock_guard lock(mu);
      for (auto& q : cfg.Wireguard.Peers)
        if (q.NodeID == id) {
          q.Endpoint = ep;
          return {};
        }
      return common::Error("peer with NodeID " + id + " not found");
    };
    e.getPeerState = [this](const std::string& id) -> std::pair<models::PeerState, bool> {
      std::lock_guard lock(mu);
      auto it = states.find(id);
      if (it == states.end()) return {models::PeerState{}, false};
      return {it->second, true};
    };
    e.updatePeerState = [this](const std::string& id, models::PeerState s) {
      std::lock_guard lock(mu);
      s.NodeID = id;
      states[id] = s;
    };
    e.devices = [this] {
      std::lock_guard lock(mu);
      return vdevs;
    };
    e.testModes = testModes.get();
    e.setAllowedIPs = [this](const std::string& key, const std::vector<wireguard::IPNet>& nets) -> common::Status {
      std::lock_guard lock(mu);
      AllowedCall c{key, {}};
      for (const auto& n : nets) c.nets.push_back(n.String());
      allowed.push_back(c);
      if (failAllowed) return common::Error("device busy");
      return {};
    };
    e.applyWireGuardPeer = [this](const models::Peer& p) -> common::Status {
      std::lock_guard lock(mu);
      applied.push_back(p);
      if (failApply) return common::Error("device refused the peer");
      return {};
    };
    e.nudge = [this](const std::string& ip) {
      std::lock_guard lock(mu);
      nudged.push_back(ip);
    };
    return e;
  }

  models::Peer AddPeer(const std::string& nodeID, const std::string& guid, const std::string& secureIP) {
    models::Peer p;
    p.NodeID = nodeID;
    p.Name = nodeID;
    p.GUID = guid;
    p.PublicKey = "key-" + nodeID;
    p.SecureIP = secureIP;
    std::lock_guard lock(mu);
    cfg.Wireguard.Peers.push_back(p);
    return p;
  }
  std::vector<AllowedCall> Allowed() {
    std::lock_guard lock(mu);
    return allowed;
  }
  std::optional<models::PeerState> State(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = states.find(id);
    if (it == states.end()) return std::nullopt;
    return it->second;
  }

  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  FakeDialer dialer;
  std::unique_ptr<models::TestModeManager> testModes = std::make_unique<models::TestModeManager>(clock);

  std::mutex mu;
  double random = 0.0;
  bool noConfig = false;
  bool failSave = false;
  bool failAllowed = false;
  bool failApply = false;
  models::Config cfg;
  std::map<std::string, models::PeerState> states;
  std::vector<models::VirtualDevice> vdevs;
  std::vector<AllowedCall> allowed;
  std::vector<models::Peer> applied;
  std::vector<std::string> nudged;
};

// One agent-side frame decoded.
inline Message Frame(const std::optional<std::string>& text) {
  EXPECT_TRUE(text.has_value());
  if (!text) return {};
  auto m = DecodeEnvelope(*text);
  EXPECT_TRUE(m.ok());
  return m ? *m : Message{};
}

}  // namespace lumarest::signal::testing
