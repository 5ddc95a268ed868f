#include "cmd/lumarest/daemon/connection/identity.h"

#include <vector>

#include "cmd/lumarest/daemon/datapath/tunnel-id.h"
#include "intern/apiserver/api-server.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/netwk/http-client.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::daemon::connection {

using namespace std::chrono_literals;

namespace {

const models::Peer* findPeerByGUID(const models::Config& cfg, const std::string& guid) {
  for (const auto* list : {&cfg.Wireguard.Peers, &cfg.Wireguard.Servers})
    for (const auto& p : *list)
      if (p.GUID == guid) return &p;
  return nullptr;
}

std::int64_t PortOf(const models::Peer& p) { return p.HostIDPort > 0 ? p.HostIDPort : apiserver::HostIDServerPort; }

struct Version {
  std::vector<std::uint64_t> nums;
  std::vector<std::string> pre;
};

std::optional<Version> ParseVersion(std::string text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.erase(0, 1);
  if (auto plus = text.find('+'); plus != std::string::npos) text.resize(plus);
  Version v;
  std::string core = text;
  if (auto dash = text.find('-'); dash != std::string::npos) {
    core = text.substr(0, dash);
    std::string pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    std::size_t start = 0;
    for (;;) {
      auto dot = pre.find('.', start);
      std::string id = pre.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (id.empty()) return std::nullopt;
      v.pre.push_back(id);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  std::size_t start = 0;
  for (;;) {
    auto dot = core.find('.', start);
    std::string part = core.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    v.nums.push_back(std::stoull(part));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (v.nums.size() > 3) return std::nullopt;
  v.nums.resize(3, 0);
  return v;
}

bool Numeric(const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; }

bool AtLeast(const models::Peer& peer, const char* floor) {
  auto c = CompareVersions(peer.Version, floor);
  return c && *c >= 0;
}

bool MissingAnswer(const common::Error& e) {
  return e.Is(common::ErrorKind::kTimeout) || e.Is(common::ErrorKind::kRefused) ||
         e.Message().find("no route to host") != std::string::npos ||
         e.Message().find("network is unreachable") != std::string::npos;
}

}  // namespace

std::optional<int> CompareVersions(const std::string& a, const std::string& b) {
  auto x = ParseVersion(a), y = ParseVersion(b);
  if (!x || !y) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (x->nums[i] != y->nums[i]) return x->nums[i] < y->nums[i] ? -1 : 1;
  if (x->pre.empty() || y->pre.empty()) {
    if (x->pre.empty() == y->pre.empty()) return 0;
    return x->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    const auto &p = x->pre[i], &q = y->pre[i];
    if (p == q) continue;
    const bool pn = Numeric(p), qn = Numeric(q);
    if (pn && qn) return (p.size() != q.size() ? p.size() < q.size() : p < q) ? -1 : 1;
    if (pn != qn) return pn ? -1 : 1;
    return p < q ? -1 : 1;
  }
  if (x->pre.size() == y->pre.size()) return 0;
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

bool isBilateralCapable(const models::Peer& peer) { return AtLeast(peer, "1.2.4"); }
bool isSignalCapable(const models::Peer& peer) { return AtLeast(peer, "1.2.6"); }

bool inCIDR(const std::string& cidr, const std::string& address) {
  auto net = wireguard::IPNet::ParseCIDR(cidr.find('/') == std::string::npos ? cidr + "/32" : cidr);
  auto addr = wireguard::IPAddr::Parse(address);
  if (!net || !addr || addr->v4 != net->addr.v4) return false;
  auto masked = wireguard::IPNet::ParseCIDR(addr->String() + "/" + std::to_string(net->prefix));
  return masked && masked->addr == net->addr;
}

IdentityChecks::IdentityChecks(IdentityDeps deps) : deps_(std::move(deps)) {
  if (!deps_.configSnapshot) deps_.configSnapshot = [] { return models::GetConfigSnapshot(); };
  if (!deps_.tunnelIDCheck) deps_.tunnelIDCheck = datapath::TunnelIDCheck;
  if (!deps_.httpGet)
    deps_.httpGet = [](const std::string& url, std::chrono::milliseconds t) {
      return netwk::HTTPGetWithTimeout(url, t, nullptr, apiserver::kIdentityReplyLimit);
    };
  if (!deps_.signalConnected) deps_.signalConnected = [] { return false; };
  if (!deps_.requestBilateralTest)
    deps_.requestBilateralTest = [](const std::string&, const std::string&, std::chrono::milliseconds) { return false; };
  if (!deps_.notifyTestSuccess) deps_.notifyTestSuccess = [](const std::string&, const std::string&) { return false; };
  if (!deps_.tunnelPing) deps_.tunnelPing = [](const std::string&) {};
  if (!deps_.enableTest) deps_.enableTest = apiserver::EnableTest;
  if (!deps_.disableTest) deps_.disableTest = apiserver::DisableTest;
  if (!deps_.clock) deps_.clock = common::RealClock();
}

IdentityChecks::~IdentityChecks() { pings_.Stop(); }

bool IdentityChecks::UpdateRemoteHostWithPeer(const models::Peer& peer) {
  return checkTunnelIdentity(peer.SecureIP, PortOf(peer), peer.GUID, peer.Name, kTunnelIdentityTimeout);
}

bool IdentityChecks::UpdateRemoteHostLocal(const std::string& address, std::int64_t port, const std::string& guid,
                                           const std::string& name) {
  logging::Tracef("conn", "{} - using Windows timeout of {}ms for local IP {}", name, 1000, address);
  return checkTunnelIdentity(address, port, guid, name, kLocalIdentityTimeout);
}

bool IdentityChecks::checkTunnelIdentity(const std::string& address, std::int64_t port, const std::string& guid,
                                         const std::string& name, std::chrono::milliseconds timeout) {
  auto cfg = deps_.configSnapshot();
  if (cfg && !cfg->GUID.empty()) {
    const models::Peer* peer = findPeerByGUID(*cfg, guid);
    if (peer && peer->HasTunnelID()) {
      auto r = deps_.tunnelIDCheck(address, kTunnelIDPort, cfg->GUID, guid, kTunnelIDCheckTimeout);
      if (!r) {
        logging::Debugf("conn", "{} - tunnel id failed at {}: {}", name, address, r.error().Message());
        return false;
      }
      logging::Tracef("conn", "{} - tunnel id ok at {}", name, address);
      return true;
    }
  }
  return updateRemoteHostHTTP(address, port, guid, name, timeout);
}

bool IdentityChecks::updateRemoteHostHTTP(const std::string& address, std::int64_t port, const std::string& guid,
                                          const std::string& name, std::chrono::milliseconds timeout) {
  const std::string url = "http://" + address + ":" + std::to_string(port) + "/";
  const auto start = deps_.clock->Now();
  auto body = deps_.httpGet(url, timeout);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->Now() - start).count();
  if (!body) {
    if (MissingAnswer(body.error())) {
      if (name.empty())
        logging::Tracef("conn", "unknown - no response from {} after {}ms", address, elapsed);
      else
        logging::Tracef("conn", "{} - no response from {} after {}ms", name, address, elapsed);
    } else if (name.empty()) {
      logging::Tracef("conn", "unknown - {} failed: {}", address, body.error().Message());
    } else {
      logging::Tracef("conn", "{} - failed at {}: {}", name, address, body.error().Message());
    }
    return false;
  }
  // Only the identity word goes to the log, bounded: the body is the far end's text.
  const auto [marked, word] = apiserver::ParseIdentityReply(*body);
  if (marked && word == guid) {
    if (!name.empty()) logging::Tracef("conn", "{} - reachable at {} in {}ms", name, address, elapsed);
    return true;
  }
  if (name.empty())
    logging::Tracef("conn", "unknown - peer at {} is not part of this network: {} (elapsed: {}ms)", address, word,
                    elapsed);
  else
    logging::Tracef("conn", "{} - not part of this network at {}: {} (elapsed: {}ms)", name, address, word, elapsed);
  return false;
}

bool IdentityChecks::coordWithPeer(const std::string& testType, std::int64_t duration, const models::Peer& peer) {
  if (!isBilateralCapable(peer)) {
    logging::Tracef("conn", "{} - peer version {} does not support bilateral testing", peer.Name, peer.Version);
    return false;
  }
  if (isSignalCapable(peer) && deps_.signalConnected()) {
    logging::Tracef("conn", "{} - attempting bilateral coordination via signal", peer.Name);
    if (deps_.requestBilateralTest(peer.NodeID, testType, kSignalCoordTimeout)) {
      logging::Tracef("conn", "{} - bilateral coordination via signal succeeded", peer.Name);
      return true;
    }
    logging::Tracef("conn", "{} - signal coordination failed, trying REST fallback", peer.Name);
  }
  return coordWithPeerREST(testType, duration, peer);
}

bool IdentityChecks::coordWithPeerREST(const std::string& testType, std::int64_t duration, const models::Peer& peer) {
  auto cfg = deps_.configSnapshot();
  if (!cfg) {
    logging::Tracef("conn", "{} - failed to get local config for coordination", peer.Name);
    return false;
  }
  logging::Tracef("conn", "{} - requesting bilateral {} test (duration: {}s) to {}", peer.Name, testType, duration,
                  peer.SecureIP);
  if (testType == "direct") {
    const std::string address = peer.SecureIP;
    pings_.Start("tunnelPing", [this, address](std::stop_token) { deps_.tunnelPing(address); });
  }
  auto r = deps_.enableTest(peer.SecureIP, PortOf(peer), cfg->NodeID, cfg->GUID, testType, duration);
  if (!r.error.ok()) {
    const auto& e = r.error.error();
    if (e.Is(common::ErrorKind::kTimeout))
      logging::Tracef("conn", "{} - bilateral coordination timeout (peer may not support it)", peer.Name);
    else if (e.Is(common::ErrorKind::kRefused))
      logging::Tracef("conn", "{} - connection refused on port {}", peer.Name, PortOf(peer));
    else if (e.Message().find("older software without bilateral testing support") != std::string::npos)
      logging::Tracef("conn", "{} - peer running older version, falling back to unilateral", peer.Name);
    else
      logging::Tracef("conn", "{} - cannot coordinate bilateral testing: {}", peer.Name, e.Message());
    return false;
  }
  if (!r.response) return false;
  if (r.response->GUID != peer.GUID) {
    logging::Warnf("conn", "{} - SECURITY: Response GUID mismatch! Expected {}, got {}", peer.Name, peer.GUID,
                   r.response->GUID);
    return false;
  }
  if (r.response->Status == "accepted") {
    logging::Tracef("conn", "{} - bilateral coordination succeeded", peer.Name);
    return true;
  }
  logging::Tracef("conn", "{} - bilateral coordination failed: {}", peer.Name, r.response->Message);
  return false;
}

bool IdentityChecks::notifyTestSuccess(const std::string& testType, const models::Peer& peer) {
  if (!isSignalCapable(peer) || !deps_.signalConnected()) return notifyTestSuccessREST(testType, peer);
  logging::Tracef("conn", "{} - sending {} test success via signal", peer.Name, testType);
  if (!deps_.notifyTestSuccess(peer.NodeID, testType)) {
    logging::Tracef("conn", "{} - peer did not confirm, reverting", peer.Name);
    return false;
  }
  logging::Tracef("conn", "{} - peer confirmed {} connection", peer.Name, testType);
  return true;
}

bool IdentityChecks::notifyTestSuccessREST(const std::string& testType, const models::Peer& peer) {
  auto cfg = deps_.configSnapshot();
  if (!cfg) return false;
  logging::Tracef("conn", "{} - sending {} test success notification to {}", peer.Name, testType, peer.SecureIP);
  auto r = deps_.disableTest(peer.SecureIP, PortOf(peer), cfg->NodeID, cfg->GUID, testType);
  if (!r.error.ok() || !r.response) {
    logging::Tracef("conn", "{} - failed to notify success: {}", peer.Name, r.error.Message());
    return false;
  }
  if (r.response->GUID != peer.GUID) {
    logging::Warnf("conn", "{} - SECURITY: Success notification GUID mismatch! Expected {}, got {}", peer.Name,
                   peer.GUID, r.response->GUID);
    return false;
  }
  logging::Tracef("conn", "{} - success notification sent: {}", peer.Name, r.response->Status);
  // "info": the peer had already committed (its own test-back) or its mode had ended.
  return r.response->Status == "disabled" || r.response->Status == "info";
}

}  // namespace lumarest::daemon::connection
