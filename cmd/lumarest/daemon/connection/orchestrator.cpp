#include "cmd/lumarest/daemon/connection/orchestrator.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>

#include "cmd/lumarest/daemon/connection/connection-config.h"
#include "intern/common/task.h"
#include "intern/logging/logging.h"
#include "intern/wireguard/device-ops.h"

namespace lumarest::daemon::connection {

using namespace std::chrono_literals;
using models::ConnectionState;
using models::ConnectionStateString;

namespace {

bool IsDirectOrLocal(ConnectionState s) { return s == models::kStateDirect || s == models::kStateLocal; }

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return s;
}

double Seconds(common::Duration d) { return std::chrono::duration<double>(d).count(); }

std::string RoundedAge(common::Duration d) {
  return wireguard::FormatSeconds(std::chrono::round<std::chrono::seconds>(d));
}

std::string TextList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

std::string LocalHHMM(common::TimePoint t) {
  const auto tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

int calculateConcurrentTests(int n) {
  const int q = n / 4;
  const int workers = q <= 16 ? 16 : q <= 32 ? 32 : q <= 64 ? 64 : 128;
  if (n > 0 && n < workers) return std::max(n, 4);
  return workers;
}

bool TestsInFlight::TryAdd(const std::string& nodeID) {
  std::lock_guard lock(mu_);
  return ids_.insert(nodeID).second;
}

void TestsInFlight::Remove(const std::string& nodeID) {
  std::lock_guard lock(mu_);
  ids_.erase(nodeID);
}

bool TestsInFlight::Contains(const std::string& nodeID) const {
  std::lock_guard lock(mu_);
  return ids_.count(nodeID) > 0;
}

TestsInFlight& testsInFlight() {
  static TestsInFlight set;
  return set;
}

ConnectionState DetermineState(const TestResult& r) {
  return r.local    ? models::kStateLocal
         : r.direct ? models::kStateDirect
         : r.relay  ? models::kStateRelayed
                    : models::kStateDead;
}

bool isGatewayMatch(const models::Peer& peer, const std::string& gateway) {
  if (gateway.empty()) return false;
  const auto gw = Lower(gateway);
  if (gw == Lower(peer.NodeID) || gw == Lower(peer.Name) || gw == Lower(peer.PrivateDNS)) return true;
  const auto dns = Lower(peer.PrivateDNS);
  return !dns.empty() && dns.substr(0, dns.find('.')) == gw;
}

ConnectionOrchestrator::ConnectionOrchestrator(OrchestratorDeps deps) : d_(std::move(deps)) {
  if (!d_.clock) d_.clock = common::RealClock();
  if (!d_.inFlight) d_.inFlight = &testsInFlight();
  if (!d_.runTests) d_.runTests = [](const models::Peer&) { return TestResult{}; };
  if (!d_.applyState)
    d_.applyState = [](const models::Peer&, ConnectionState, const std::vector<std::string>&) {
      return common::Status{};
    };
  if (!d_.handleSpecialPeer) d_.handleSpecialPeer = [](const models::Peer&) { return false; };
  if (!d_.configSnapshot) d_.configSnapshot = [] { return std::shared_ptr<const models::Config>(); };
  if (!d_.cachedPeer) d_.cachedPeer = [](const std::string&) { return std::optional<wireguard::DevicePeer>(); };
  if (!d_.devicePeer) d_.devicePeer = [](const std::string&) { return std::optional<wireguard::DevicePeer>(); };
  if (!d_.setAllowedIPs)
    d_.setAllowedIPs = [](const std::string&, const std::vector<wireguard::IPNet>&) { return common::Status{}; };
  if (!d_.resetPortRollBackoff) d_.resetPortRollBackoff = [](const std::string&) {};
  if (!d_.disarmPortRoll) d_.disarmPortRoll = [](const std::string&) {};
  if (!d_.sendTunnelPing) d_.sendTunnelPing = [](const std::string&) {};
}

bool ConnectionOrchestrator::isSelfRelayHost() const {
  if (selfRelayHost_) return *selfRelayHost_;
  auto cfg = d_.configSnapshot();
  return cfg && cfg->Wireguard.Self && cfg->Wireguard.Self->RelayHost;
}

std::vector<std::string> ConnectionOrchestrator::getRouteIPsForPeer(const models::Peer& peer) const {
  std::vector<std::string> out;
  if (!peer.NetworkGateway) return out;
  auto cfg = d_.configSnapshot();
  if (!cfg || !cfg->Routes.Enabled) return out;
  const auto& routes = cfg->Routes;
  for (std::size_t i = 0; i < routes.List.size(); ++i) {
    const auto& r = routes.List[i];
    if (!r.Active()) continue;
    const std::string& gw = r.Gateway.empty() ? routes.Gateway : r.Gateway;
    if (!isGatewayMatch(peer, gw)) continue;
    for (auto& ip : routes.OwnedIPs(i)) out.push_back(std::move(ip));
    logging::Tracef("conn", "{} - route {} IPs: {}", peer.Name, r.Dest, TextList(r.ResolvedIPs));
  }
  return out;
}

void ConnectionOrchestrator::updatePeerState(const std::string& nodeID, ConnectionState state, bool alive) {
  if (!d_.stateManager) return;
  const auto now = d_.clock->Now();
  d_.stateManager->ModifyPeerState(nodeID, [&](models::PeerState& s, bool found) {
    if (!found) s.FirstSync = now;
    s.ConnectMethod = state;
    s.IsAlive = alive;
    s.LastContact = now;
  });
}

void ConnectionOrchestrator::logStateTransition(const std::string& name, const std::string& publicKey,
                                                ConnectionState from, ConnectionState to, models::PeerState& rec,
                                                common::TimePoint now) const {
  const common::TimePoint zero{};
  rec.ConnectMethodPrev = from;
  const common::Duration inOld = rec.StateChangedAt == zero ? common::Duration{0} : now - rec.StateChangedAt;
  rec.StateChangedAt = now;
  if (from == models::kStateUnknown) {
    rec.SessionStart = rec.FirstSync;
    rec.FirstRelayAt = zero;
    rec.FirstDirectAt = zero;
  } else if (from == models::kStateDead) {
    rec.SessionStart = now;
    rec.FirstRelayAt = zero;
    rec.FirstDirectAt = zero;
  }
  if (to == models::kStateRelayed && rec.FirstRelayAt == zero) rec.FirstRelayAt = now;
  const auto fromWord = ConnectionStateString(from), toWord = ConnectionStateString(to);
  if (IsDirectOrLocal(to) && rec.FirstDirectAt == zero) {
    rec.FirstDirectAt = now;
    if (rec.SessionStart != zero) {
      if (rec.FirstRelayAt != zero)
        logging::Tracef("timing", "{}: DIRECT after {:.1f}s (relay->direct: {:.1f}s) [{}->{}]", name,
                        Seconds(now - rec.SessionStart), Seconds(now - rec.FirstRelayAt), fromWord, toWord);
      else
        logging::Tracef("timing", "{}: DIRECT after {:.1f}s [{}->{}]", name, Seconds(now - rec.SessionStart), fromWord,
                        toWord);
    }
    return;
  }
  if (from == models::kStateDirect && to == models::kStateRelayed) {
    if (!logging::DebugOn("conn")) return;
    const auto cached = d_.cachedPeer(publicKey);
    const bool known = cached && cached->LastHandshakeTime != zero;
    const std::string lastHS = known ? RoundedAge(now - cached->LastHandshakeTime) : "unknown";
    const std::string traffic =
        cached ? fmt::format(", rx={}K tx={}K", cached->ReceiveBytes / 1024, cached->TransmitBytes / 1024) : "";
    if (inOld <= common::Duration{0})
      logging::Debugf("conn", "{}: DIRECT LOST (LastHS={}{}), falling to relay", name, lastHS, traffic);
    else
      logging::Debugf("conn", "{}: DIRECT LOST after {:.1f}s (LastHS={}{}), falling to relay", name, Seconds(inOld),
                      lastHS, traffic);
    return;
  }
  if (inOld <= common::Duration{0})
    logging::Tracef("timing", "{}: {}->{}", name, fromWord, toWord);
  else
    logging::Tracef("timing", "{}: {}->{} (was {} for {:.1f}s)", name, fromWord, toWord, fromWord, Seconds(inOld));
}

models::PeerState ConnectionOrchestrator::readRecord(const models::Peer& peer, common::TimePoint now) const {
  models::PeerState rec;
  bool found = false;
  if (d_.stateManager) std::tie(rec, found) = d_.stateManager->GetPeerState(peer.NodeID);
  if (!found) {
    rec = models::PeerState{};
    rec.NodeID = peer.NodeID;
    rec.GUID = peer.GUID;
    rec.FirstSync = now;
  }
  return rec;
}

void ConnectionOrchestrator::testAsRelayHost(const models::Peer& peer, const models::PeerState& startRec,
                                             common::TimePoint now) {
  const common::TimePoint zero{};
  const auto cached = d_.cachedPeer(peer.PublicKey);
  const auto hs = cached ? cached->LastHandshakeTime : zero;
  const ConnectionState startState = startRec.ConnectMethod;
  ConnectionState state = hs != zero && now - hs <= kRelayHostHandshakeAge ? models::kStateDirect : models::kStateDead;
  if (state != startState) {
    // Only the log lines of the transition: this mode records nothing but the state.
    models::PeerState scratch = startRec;
    logStateTransition(peer.Name, peer.PublicKey, startState, state, scratch, now);
    const auto routes = peer.NetworkGateway ? getRouteIPsForPeer(peer) : std::vector<std::string>{};
    if (auto st = d_.applyState(peer, state, routes); !st.ok()) {
      logging::Errorf("conn", "{} - relay host apply failed: {}", peer.Name, st.Message());
      state = startState;
    }
  }
  if (d_.stateManager)
    d_.stateManager->ModifyPeerState(peer.NodeID, [&](models::PeerState& s, bool found) {
      if (!found) {
        s.GUID = peer.GUID;
        s.FirstSync = now;
      }
      s.ConnectMethod = state;
      s.LastContact = now;
      s.IsAlive = state != models::kStateDead;
    });
  logging::Tracef("conn", "{} -> {} (relay host, hs={})", peer.Name, ConnectionStateString(state),
                  hs == zero ? std::string("never") : RoundedAge(now - hs));
}

void ConnectionOrchestrator::TestPeerConnection(const models::Peer& peer) {
  // Without a GUID nothing that answers can prove to be this peer: a test would only take its
  // routes away.
  if (peer.GUID.empty()) {
    logging::Debugf("conn", "{} - no GUID, connection test skipped", peer.Name);
    return;
  }
  if (!d_.inFlight->TryAdd(peer.NodeID)) {
    logging::Debugf("conn", "{} - a test is already running, skipping this one", peer.Name);
    return;
  }
  struct Release {
    TestsInFlight* set;
    const std::string& id;
    ~Release() { set->Remove(id); }
  } release{d_.inFlight, peer.NodeID};

  const auto started = d_.clock->Now();
  logging::Tracef("conn", "{} - testing", peer.Name);
  models::PeerState start = readRecord(peer, started);
  const ConnectionState startState = start.ConnectMethod;

  if (isSelfRelayHost()) {
    testAsRelayHost(peer, start, started);
    return;
  }
  if (d_.stop.stop_requested()) return;
  const TestResult r = d_.runTests(peer);
  // A test cut short by the exit proves nothing: the peer keeps what it had.
  if (d_.stop.stop_requested()) {
    logging::Debugf("conn", "{} - test ended by shutdown, state kept", peer.Name);
    return;
  }
  ConnectionState result = DetermineState(r);
  const auto routes = peer.NetworkGateway ? getRouteIPsForPeer(peer) : std::vector<std::string>{};

  if (result != startState) {
    logStateTransition(peer.Name, peer.PublicKey, startState, result, start, d_.clock->Now());
    if (auto st = d_.applyState(peer, result, routes); !st.ok()) {
      logging::Errorf("conn", "{} - Failed to apply configuration: {}", peer.Name, st.Message());
      result = startState;
    } else if (IsDirectOrLocal(result)) {
      d_.sendTunnelPing(peer.SecureIP);
    }
  }
  if (result == startState && IsDirectOrLocal(result)) {
    // The device may have lost the peer's addresses meanwhile (a tunnel restart, another writer).
    const auto dev = d_.devicePeer(peer.PublicKey);
    if (dev && !peer.RelayHost) {
      if (dev->AllowedIPs.empty()) {
        logging::Debugf("conn", "{} - AllowedIPs empty for {}, re-applying", peer.Name, ConnectionStateString(result));
        (void)d_.applyState(peer, result, routes);
        d_.sendTunnelPing(peer.SecureIP);
      } else {
        const auto want = wantedAllowedIPs(peer, result, routes);
        if (!wireguard::IPNetsEqual(dev->AllowedIPs, want)) {
          logging::Debugf("conn", "{} - AllowedIPs {}, want {} for {}, applying", peer.Name,
                          wireguard::FormatIPNets(dev->AllowedIPs), wireguard::FormatIPNets(want),
                          ConnectionStateString(result));
          (void)d_.setAllowedIPs(peer.PublicKey, want);
        }
      }
    }
  }
  if (result == startState && !IsDirectOrLocal(result) && peer.NetworkGateway)
    logging::Tracef("conn", "{} - gateway, no route IPs (state={}, prev={})", peer.Name, ConnectionStateString(result),
                    ConnectionStateString(startState));

  enum class After { kNone, kReset, kDisarm } after = After::kNone;
  std::optional<ConnectionState> promoted;
  const auto now = d_.clock->Now();
  if (d_.stateManager)
    d_.stateManager->ModifyPeerState(peer.NodeID, [&](models::PeerState& s, bool found) {
      if (!found) {
        s.GUID = peer.GUID;
        s.FirstSync = now;
      }
      if (IsDirectOrLocal(s.ConnectMethod) && s.ConnectMethod != startState &&
          (result == models::kStateRelayed || result == models::kStateDead)) {
        logging::Debugf("conn", "{} - keeping signal-promoted {} (test got {})", peer.Name,
                        ConnectionStateString(s.ConnectMethod), ConnectionStateString(result));
        s.LastContact = now;
        s.IsAlive = true;
        promoted = s.ConnectMethod;
        return;
      }
      s.ConnectMethod = result;
      s.LastContact = now;
      s.IsAlive = result != models::kStateDead;
      s.ConnectMethodPrev = start.ConnectMethodPrev;
      s.StateChangedAt = start.StateChangedAt;
      s.SessionStart = start.SessionStart;
      s.FirstRelayAt = start.FirstRelayAt;
      s.FirstDirectAt = start.FirstDirectAt;
      switch (result) {
        case models::kStateRelayed:
          if (startState == models::kStateRelayed) {
            const bool due = s.DirectCheckNext == common::TimePoint{} || s.DirectCheckNext < now;
            if (!due) break;
            if (r.direct) {
              s.DirectCheckFailed = 0;
              s.DirectCheckNext = {};
            } else if (peer.HasProbe()) {
              s.SetDirectCheckProbe(false, d_.clock.get());
              logging::Tracef("conn", "{} - probe direct test failed (attempt {}), next check at {}", peer.Name,
                              s.DirectCheckFailed, LocalHHMM(s.DirectCheckNext));
            } else {
              s.SetDirectCheck(false, d_.clock.get());
              logging::Tracef("conn", "{} - direct test failed (attempt {}), next check at {}", peer.Name,
                              s.DirectCheckFailed, LocalHHMM(s.DirectCheckNext));
            }
          } else {
            s.DirectCheckFailed = 0;
            s.DirectCheckNext = now + kNewRelayFirstDirectCheck;
            logging::Tracef("conn", "{} - new relay, first direct check at {}", peer.Name, LocalHHMM(s.DirectCheckNext));
          }
          break;
        case models::kStateDirect:
          s.DirectCheckFailed = 0;
          s.DirectCheckNext = {};
          after = After::kReset;
          break;
        case models::kStateLocal:
          after = After::kReset;
          break;
        case models::kStateDead:
          after = After::kDisarm;
          break;
        default:
          break;
      }
    });
  if (after == After::kReset) d_.resetPortRollBackoff(peer.GUID);
  if (after == After::kDisarm) d_.disarmPortRoll(peer.GUID);
  if (promoted) {
    // The test may have taken the direct addresses away (its own relay commit or the apply of its
    // result): the state kept needs its configuration back, or its traffic goes nowhere.
    if (auto st = d_.applyState(peer, *promoted, routes); !st.ok())
      logging::Errorf("conn", "{} - Failed to apply configuration: {}", peer.Name, st.Message());
    else
      d_.sendTunnelPing(peer.SecureIP);
  }
  logging::Tracef("conn", "{} -> {} ({}ms)", peer.Name, ConnectionStateString(result),
                  std::chrono::duration_cast<std::chrono::milliseconds>(d_.clock->Now() - started).count());
}

void ConnectionOrchestrator::TestAllPeers(const std::vector<models::Peer>& peers) {
  std::vector<const models::Peer*> refs;
  refs.reserve(peers.size());
  for (const auto& p : peers) refs.push_back(&p);
  TestAllPeers(refs);
}

void ConnectionOrchestrator::TestAllPeers(const std::vector<const models::Peer*>& peers) {
  logging::Debugf("conn", "Starting connection tests for {} peers", peers.size());
  const auto deadline = d_.clock->Now() + d_.deadline;
  auto cfg = d_.configSnapshot();
  const std::string selfGUID = cfg ? cfg->GUID : "";
  selfRelayHost_ = cfg && cfg->Wireguard.Self && cfg->Wireguard.Self->RelayHost;
  struct Forget {
    std::optional<bool>& v;
    ~Forget() { v.reset(); }
  } forget{selfRelayHost_};
  auto isSelf = [&](const models::Peer& p) { return p.GUID == selfGUID; };
  auto passed = [&] { return d_.clock->Now() >= deadline; };

  for (const auto* pp : peers) {
    const auto& p = *pp;
    if (isSelf(p) || !p.RelayHost) continue;
    if (d_.stop.stop_requested()) return;
    if (passed()) {
      logging::Warnf("conn", "Timeout reached during relay host testing, aborting");
      return;
    }
    d_.handleSpecialPeer(p);
  }
  for (const auto* pp : peers) {
    const auto& p = *pp;
    if (isSelf(p) || p.RelayHost || p.NodeType != "Server") continue;
    if (d_.stop.stop_requested()) return;
    if (passed()) {
      logging::Warnf("conn", "Timeout reached during server testing, aborting");
      return;
    }
    d_.handleSpecialPeer(p);
  }

  std::vector<const models::Peer*> regular;
  for (const auto* p : peers)
    if (!isSelf(*p) && !p->RelayHost && p->NodeType != "Server") regular.push_back(p);
  const int workers = calculateConcurrentTests(static_cast<int>(regular.size()));
  logging::Tracef("conn", "testing {} regular peers with {} workers", regular.size(), workers);

  // Every peer is queued at once; a worker takes the next one in list order. Past the deadline
  // nothing new begins, but a test that began runs to its end. Workers are added while every
  // running one is inside a test and peers still wait, up to the limit: slow tests get the whole
  // pool at once, quick ones do not pay for threads they would not use.
  const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(workers), regular.size());
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0, alive = 0, inside = 0;
  bool timedOut = false;
  auto work = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      if (d_.stop.stop_requested() || timedOut || next >= regular.size()) break;
      if (passed()) {
        timedOut = true;
        logging::Warnf("conn", "Timeout reached, skipping remaining peers");
        break;
      }
      const std::size_t i = next++;
      ++inside;
      cv.notify_all();
      lock.unlock();
      TestPeerConnection(*regular[i]);
      lock.lock();
      --inside;
    }
    --alive;
    cv.notify_all();
  };
  {
    common::TaskGroup pool;
    std::unique_lock lock(mu);
    for (std::size_t started = 0; started < limit;) {
      ++alive;
      lock.unlock();
      const bool ok = pool.Start("connection test", [&work](std::stop_token) { work(); });
      lock.lock();
      if (!ok) {
        --alive;
        break;
      }
      ++started;
      cv.wait(lock, [&] {
        return alive == 0 || timedOut || next >= regular.size() || (inside == alive && !d_.stop.stop_requested());
      });
      if (alive == 0 || timedOut || next >= regular.size() || d_.stop.stop_requested()) break;
    }
    const bool none = alive == 0 && next == 0;
    lock.unlock();
    // Without a worker thread the caller does the work itself.
    if (none && !regular.empty()) {
      ++alive;
      work();
    }
    pool.Join();
  }
  if (passed())
    logging::Warnf("conn", "Connection tests completed with timeout");
  else
    logging::Debugf("conn", "Connection tests complete");
}

}  // namespace lumarest::daemon::connection
