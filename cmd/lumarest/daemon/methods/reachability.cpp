#include "cmd/lumarest/daemon/methods/reachability.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cmd/lumarest/daemon/connection/peer-tests.h"
#include "cmd/lumarest/daemon/datapath/tls-tunnel.h"
#include "cmd/lumarest/daemon/datapath/tunnel-id.h"
#include "cmd/lumarest/daemon/methods/methods-tasks.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/exchange-records.h"
#include "intern/models/peer-state.h"
#include "intern/netwk/http-client.h"
#include "intern/platform/platform.h"
#include "pkg/peer/peer.h"

namespace lumarest::daemonmethods {

using daemon::datapath::IDCheckAnswer;
using daemon::datapath::IDCheckTarget;
using rpcclient::Map;

namespace {

std::mutex depsMu;
std::shared_ptr<const ReachabilityDeps> current;

ReachabilityDeps WithDefaults(ReachabilityDeps d) {
  if (!d.clock) d.clock = common::RealClock();
  if (!d.meshReason) d.meshReason = MeshReason;
  if (!d.tunnelIDChecks)
    d.tunnelIDChecks = [](const std::vector<IDCheckTarget>& t, const std::string& guid, common::Duration timeout) {
      return daemon::datapath::TunnelIDChecks(t, guid, timeout, *common::RealClock());
    };
  if (!d.httpAlive)
    d.httpAlive = [](const std::string& url, common::Duration limit) {
      return netwk::HTTPGetWithTimeout(url, std::chrono::duration_cast<std::chrono::milliseconds>(limit)).ok();
    };
  if (!d.onTLS) d.onTLS = [](const std::string& guid) { return daemon::datapath::TLSOnTLS(guid).first; };
  if (!d.proxy) d.proxy = daemon::signalling::AgentTesterProxy;
  if (!d.probeWaiters) d.probeWaiters = daemon::signalling::AgentProbeWaiters;
  return d;
}

std::shared_ptr<const ReachabilityDeps> Deps() {
  std::lock_guard lock(depsMu);
  if (!current) current = std::make_shared<const ReachabilityDeps>(WithDefaults({}));
  return current;
}

std::int64_t Millis(common::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string IDCheckLabel(const models::Peer& node, models::ConnectionState method) {
  if (node.RelayHost) return "rhost";
  switch (method) {
    case models::kStateDirect:
    case models::kStateRHost:
      return "dir";
    case models::kStateLocal:
      return "loc";
    case models::kStateRelayed:
      return "rly";
    case models::kStateDead:
      return "-";
    default:
      return "?";
  }
}

std::string HostIDURL(const models::Peer& node) { return fmt::format("http://{}:{}/", node.SecureIP, node.HostIDPort); }

// The servers, then the peers, each with the state the store holds for it (zero when none).
struct Node {
  models::Peer peer;
  models::PeerState state;
  bool offline = false;
};

std::vector<Node> Nodes(const models::Config& cfg, const ReachabilityDeps& d, bool readStates) {
  std::vector<Node> nodes;
  for (const auto* list : {&cfg.Wireguard.Servers, &cfg.Wireguard.Peers})
    for (const auto& p : *list) nodes.push_back({p, {}, false});
  if (!readStates) return nodes;
  const auto states = models::GetPeerStateManager().SharedSnapshot();
  const auto now = d.clock->Now();
  for (auto& n : nodes) {
    if (auto it = states->find(n.peer.NodeID); it != states->end()) n.state = it->second;
    n.offline = !n.state.IsAlive && !peer::HubOnline(n.peer.ConnectedHub, now);
  }
  return nodes;
}

// The HTTP checks of the given rows on at most kHTTPCheckWorkers owned threads, all bounded by
// the deadline; joined before it returns.
class HTTPChecks {
 public:
  HTTPChecks(const ReachabilityDeps& d, const std::vector<Node>& nodes, std::vector<std::size_t> rows,
             common::TimePoint deadline, std::vector<models::IDCheckResult>& out)
      : d_(d), nodes_(nodes), rows_(std::move(rows)), deadline_(deadline), out_(out) {
    const std::size_t n = std::min(kHTTPCheckWorkers, rows_.size());
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~HTTPChecks() {
    for (auto& w : workers_) w.join();
  }

 private:
  void Work() {
    for (;;) {
      const std::size_t k = next_.fetch_add(1);
      if (k >= rows_.size()) return;
      const std::size_t i = rows_[k];
      const auto start = d_.clock->Now();
      const auto limit = std::min<common::Duration>(kHTTPCheckLimit, deadline_ - start);
      const bool alive = limit > common::Duration(0) && d_.httpAlive(HostIDURL(nodes_[i].peer), limit);
      // Each worker writes only its own row.
      out_[i].Response = alive ? "alive" : "-";
      out_[i].ElapsedMs = Millis(d_.clock->Now() - start);
    }
  }
  const ReachabilityDeps& d_;
  const std::vector<Node>& nodes_;
  const std::vector<std::size_t> rows_;
  const common::TimePoint deadline_;
  std::vector<models::IDCheckResult>& out_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> workers_;
};

common::Result<Map> RunIDChecks(const ReachabilityDeps& d) {
  const auto cfgSnapshot = models::GetConfigSnapshot();
  const models::Config& cfg = *cfgSnapshot;
  const std::string reason = d.meshReason();
  auto nodes = Nodes(cfg, d, reason.empty());
  std::vector<models::IDCheckResult> out(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    out[i].Name = nodes[i].peer.PrivateDNS;
    out[i].SecureIP = nodes[i].peer.SecureIP;
  }
  if (!reason.empty()) {
    for (auto& r : out) {
      r.Response = "no tunnel";
      r.ElapsedMs = -1;
      r.ConnMode = "-";
    }
    return Map{{"IDChecks", out}, {"Reason", reason}};
  }

  const auto start = d.clock->Now();
  const auto deadline = start + kIDCheckTimeout;
  std::vector<IDCheckTarget> targets;
  std::vector<std::size_t> udpRows, tcpRows;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    if (n.offline) {
      out[i].Response = "offline";
      out[i].ElapsedMs = -1;
      out[i].ConnMode = "-";
      continue;
    }
    out[i].ConnMode = IDCheckLabel(n.peer, n.state.ConnectMethod);
    if (n.peer.HasTunnelID()) {
      out[i].TestType = "udp";
      udpRows.push_back(i);
      targets.push_back({n.peer.SecureIP, daemon::datapath::kTunnelIDServerPort, n.peer.GUID});
    } else {
      out[i].TestType = "tcp";
      tcpRows.push_back(i);
    }
  }
  {
    HTTPChecks http(d, nodes, tcpRows, deadline, out);
    if (!targets.empty()) {
      const auto answers = d.tunnelIDChecks(targets, cfg.GUID, kIDCheckTimeout);
      const auto elapsed = Millis(d.clock->Now() - start);
      for (std::size_t k = 0; k < udpRows.size(); ++k) {
        auto& r = out[udpRows[k]];
        const bool ok = k < answers.size() && answers[k].ok;
        r.Response = ok ? "alive" : "-";
        r.ElapsedMs = ok ? Millis(answers[k].rtt) : elapsed;
      }
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& p = nodes[i].peer;
    if (nodes[i].offline || !(p.RelayHost || p.NodeType == "Server")) continue;
    out[i].Transport = d.onTLS(p.GUID) ? "tls" : "udp";
  }
  return Map{{"IDChecks", out}};
}

struct ProbeWait {
  std::size_t row;
  std::string target;
  std::shared_ptr<connproxy::ProbeWaiters::Waiter> waiter;
};

common::Result<Map> RunProbeChecks(const ReachabilityDeps& d) {
  const auto cfgSnapshot = models::GetConfigSnapshot();
  const models::Config& cfg = *cfgSnapshot;
  const std::string reason = d.meshReason();
  auto nodes = Nodes(cfg, d, reason.empty());
  std::vector<models::IDProbeResult> out(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& p = nodes[i].peer;
    out[i].Name = p.PrivateDNS;
    out[i].Caps = p.Capabilities;
    out[i].Version = p.Version;
    out[i].Build = p.Build;
  }
  if (!reason.empty()) {
    for (auto& r : out) {
      r.ConnMode = "-";
      r.Skip = "no tunnel";
    }
    return Map{{"ProbeChecks", out}, {"Reason", reason}};
  }
  auto proxy = d.proxy();
  auto waiters = proxy ? d.probeWaiters() : nullptr;

  std::vector<std::size_t> tested;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    out[i].ConnMode = std::string(models::ConnectionStateLabel(n.state.ConnectMethod));
    if (n.offline) {
      out[i].Skip = "offline";
      out[i].ConnMode = "-";
    } else if (!n.peer.HasProbe()) {
      out[i].Skip = "no probe cap";
    } else if (!proxy) {
      out[i].Skip = "no proxy";
    } else {
      out[i].ProbeRTT = -1;
      out[i].TunnelRTT = -1;
      tested.push_back(i);
    }
  }

  // Every probe leaves from here at once; then one wait for all of them.
  std::vector<ProbeWait> waits;
  for (std::size_t i : tested) {
    const auto& p = nodes[i].peer;
    const auto candidates = proxy->GetPeerCandidates(p.GUID);
    const std::string registered = proxy->GetEndpointByGUID(p.GUID);
    out[i].Endpoint = !registered.empty() ? registered : (candidates.empty() ? "" : candidates.front());
    if (out[i].Endpoint.empty()) {
      out[i].Endpoint = "(no endpoint)";
      continue;
    }
    if (out[i].ConnMode == "rly") {
      out[i].ProbeSkip = "relay";
      continue;
    }
    if (!waiters) continue;
    const std::string target = candidates.empty() ? registered : candidates.front();
    connproxy::Nonce nonce;
    if (!platform::RandomBytes(nonce.data(), nonce.size()).ok()) continue;
    auto waiter = waiters->Register(nonce);
    if (auto st = proxy->SendProbe(target, nonce, p.GUID); !st.ok()) {
      logging::Debugf("conn", "idp probe {}: send error: {}", target, st.Message());
      waiter->Cancel();
      continue;
    }
    waits.push_back({i, target, std::move(waiter)});
  }
  const auto probeDeadline = d.clock->Now() + kProbeAnswerWait;
  for (auto& w : waits) {
    const auto& p = nodes[w.row].peer;
    const auto left = std::max<common::Duration>(probeDeadline - d.clock->Now(), common::Duration(0));
    auto [res, got] = w.waiter->Wait(left);
    if (!got) {
      w.waiter->Cancel();
      logging::Debugf("conn", "idp probe {}: timeout (peer={})", w.target, p.Name);
    } else if (res.success && res.guid == p.GUID) {
      out[w.row].ProbeOk = true;
      out[w.row].ProbeRTT = Millis(res.rtt);
    } else {
      logging::Debugf("conn", "idp probe {}: pong mismatch (ok={} guid={} want={})", w.target, res.success, res.guid,
                      p.GUID);
    }
  }

  std::vector<IDCheckTarget> targets;
  std::vector<std::size_t> rows;
  for (std::size_t i : tested)
    if (nodes[i].peer.HasTunnelID()) {
      targets.push_back({nodes[i].peer.SecureIP, daemon::datapath::kTunnelIDServerPort, nodes[i].peer.GUID});
      rows.push_back(i);
    }
  if (!targets.empty()) {
    const auto answers = d.tunnelIDChecks(targets, cfg.GUID, kIDCheckTimeout);
    for (std::size_t k = 0; k < rows.size() && k < answers.size(); ++k)
      if (answers[k].ok) {
        out[rows[k]].TunnelOk = true;
        out[rows[k]].TunnelRTT = Millis(answers[k].rtt);
      }
  }
  return Map{{"ProbeChecks", out}};
}

common::Result<Map> CheckPeerAlive(const ReachabilityDeps& d, const Map& args) {
  const std::string* ip = rpcclient::Get<std::string>(args, "SecureIP");
  if (!ip || ip->empty()) return common::Error("missing SecureIP");
  const auto cfgSnapshot = models::GetConfigSnapshot();
  const models::Config& cfg = *cfgSnapshot;
  for (const auto& n : Nodes(cfg, d, false)) {
    if (n.peer.SecureIP != *ip) continue;
    bool alive = false;
    if (n.peer.HasTunnelID()) {
      auto a = d.tunnelIDChecks({{n.peer.SecureIP, daemon::datapath::kTunnelIDServerPort, n.peer.GUID}}, cfg.GUID,
                                kAliveCheckLimit);
      alive = !a.empty() && a[0].ok;
    } else {
      alive = d.httpAlive(HostIDURL(n.peer), kAliveCheckLimit);
    }
    return Map{{"Alive", alive}};
  }
  return common::Error("no peer with SecureIP " + *ip);
}

}  // namespace

void SetReachabilityDeps(ReachabilityDeps deps) {
  auto made = std::make_shared<const ReachabilityDeps>(WithDefaults(std::move(deps)));
  std::lock_guard lock(depsMu);
  current = std::move(made);
}

void RegisterReachabilityMethods(daemonrpc::MethodTable& methods) {
  methods.Register("Daemon.RunIDChecks",
                   [](const Map&, const platform::PipeCaller&) { return RunIDChecks(*Deps()); });
  methods.Register("Daemon.RunProbeChecks",
                   [](const Map&, const platform::PipeCaller&) { return RunProbeChecks(*Deps()); });
  methods.Register("Daemon.CheckPeerAlive",
                   [](const Map& args, const platform::PipeCaller&) { return CheckPeerAlive(*Deps(), args); });
}

}  // namespace lumarest::daemonmethods
