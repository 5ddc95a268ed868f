#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "cmd/lumarest/daemon/connection/peer-tests.h"
#include "cmd/lumarest/daemon/connection/special-peers.h"
#include "cmd/lumarest/daemon/datapath/port-roll.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"

namespace lumarest::daemon::signalling {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool MatchesAny(const std::string& text, const std::vector<std::string>& words) {
  const std::string l = Lower(text);
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return l.find(w) != std::string::npos; });
}

std::string HourMinute(common::TimePoint t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

// Until the orchestrator takes the list: hubs and relay hosts are handled, the rest tested, one
// at a time.
void TestEachPeer(const std::vector<const models::Peer*>& peers, std::stop_token stop) {
  const ConnectivityTester options;
  for (const auto* p : peers) {
    if (stop.stop_requested()) return;
    if (p->RelayHost || p->NodeType == "Server")
      (void)HandleSpecialPeer(*p);
    else
      TestPeerConnection(options, config::WgInterface(), *p);
  }
}

}  // namespace

std::vector<std::string> FilterWords(const std::string& filter) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= filter.size()) {
    std::size_t end = filter.find(',', start);
    if (end == std::string::npos) end = filter.size();
    std::string w = filter.substr(start, end - start);
    const auto first = w.find_first_not_of(" \t\r\n\v\f");
    if (first != std::string::npos) {
      const auto last = w.find_last_not_of(" \t\r\n\v\f");
      words.push_back(Lower(w.substr(first, last - first + 1)));
    }
    start = end + 1;
  }
  return words;
}

void RunRetestTask(const std::string& filter) { RunRetestTask(filter, {}); }

void RunRetestTask(const std::string& filter, std::stop_token stop) {
  if (filter.empty())
    logging::Infof("daemon", "Retest triggered for all peers");
  else
    logging::Infof("daemon", "Retest triggered for peers matching '{}'", filter);
  ResetPeersBackoff(filter);
  datapath::ClearPortRollState();

  const auto e = CurrentSpecialPeerEnv();
  // Into the record, which cfg keeps alive for the tests.
  const auto cfg = e->configSnapshot();
  std::vector<const models::Peer*> list;
  if (cfg) {
    if (filter.empty()) {
      for (const auto& p : cfg->Wireguard.Servers) list.push_back(&p);
      for (const auto& p : cfg->Wireguard.Peers) list.push_back(&p);
    } else {
      const auto words = FilterWords(filter);
      for (const auto& p : cfg->Wireguard.Peers)
        if (MatchesAny(p.Name, words) || MatchesAny(p.NodeID, words)) list.push_back(&p);
    }
  }
  if (list.empty()) {
    logging::Warnf("daemon", "No peers matched filter for retest");
    return;
  }
  logging::Infof("daemon", "Testing {} peers", list.size());
  if (e->testAllPeers)
    e->testAllPeers(list, stop);
  else
    TestEachPeer(list, stop);
  logging::Infof("daemon", "Retest complete");
}

void ResetPeersBackoff(const std::string& filter) {
  const auto e = CurrentSpecialPeerEnv();
  const auto words = FilterWords(filter);
  std::map<std::string, std::string> names;
  if (auto cfg = e->configSnapshot())
    for (const auto& p : cfg->Wireguard.Peers) names[p.NodeID] = p.Name;
  int reset = 0;
  for (const auto& [id, record] : e->peerStates->Snapshot()) {
    if (!words.empty()) {
      auto it = names.find(id);
      if (!MatchesAny(id, words) && !(it != names.end() && MatchesAny(it->second, words))) continue;
    }
    e->peerStates->ModifyPeerState(id, [](models::PeerState& s, bool) {
      s.DirectCheckFailed = 0;
      s.DirectCheckNext = {};
    });
    ++reset;
  }
  if (reset > 0) logging::Infof("daemon", "Reset backoff for {} peers", reset);
}

void ResetPeersState() {
  const auto e = CurrentSpecialPeerEnv();
  if (e->modifyConfig)
    e->modifyConfig([](models::Config& cfg) {
      for (auto& p : cfg.Wireguard.Peers) p.AllowedIPs = p.SecureIP + "/32";
    });
  const auto now = e->clock->Now();
  for (const auto& [id, record] : e->peerStates->Snapshot())
    e->peerStates->ModifyPeerState(id, [&](models::PeerState& s, bool) {
      s.FirstSync = now;
      s.DirectCheckFailed = 1;
      s.DirectCheckNext = {};
    });
  e->peerStates->Save();
}

void RestoreExpiredTestModes(const std::map<std::string, models::TestModeRoutingState>& expired) {
  if (expired.empty()) return;
  // Restored also while the central service is unreachable: the relay path needs no download,
  // and a mode dropped here would leave a /32 on a direct path nobody confirmed.
  logging::Debugf("daemon", "Restoring {} expired test modes", expired.size());
  const auto e = CurrentSpecialPeerEnv();
  const auto cfg = e->configSnapshot();
  for (const auto& [nodeID, routing] : expired) {
    const models::Peer* peer = nullptr;
    if (cfg)
      for (const auto& p : cfg->Wireguard.Peers)
        if (p.NodeID == nodeID) peer = &p;
    if (!peer) {
      logging::Warnf("daemon", "Cannot restore routing for {} - peer not found", nodeID);
      continue;
    }
    if (peer->RelayHost) {
      logging::Warnf("daemon", "Not clearing relay host {} AllowedIPs on test expiration", peer->Name);
      continue;
    }
    if (e->peerStates->GetPeerState(nodeID).first.IsActiveRelay) {
      logging::Warnf("daemon", "Not clearing active relay {} AllowedIPs on test expiration", peer->Name);
      continue;
    }
    if (auto st = e->setAllowedIPs(peer->PublicKey, {}); !st.ok())
      logging::Errorf("daemon", "Failed to restore peer {} to relay mode: {}", peer->Name, st.Message());
    else
      logging::Debugf("daemon", "Restored peer {} to relay mode after test expiration", peer->Name);
    models::PeerState after;
    e->peerStates->ModifyPeerState(nodeID, [&](models::PeerState& s, bool) {
      s.ConnectMethod = models::kStateRelayed;
      s.SetDirectCheck(false, e->clock.get());
      after = s;
    });
    logging::Debugf("conn", "{} - test expired, backoff set (attempt {}, next check at {})", peer->Name,
                    after.DirectCheckFailed, HourMinute(after.DirectCheckNext));
  }
}

}  // namespace lumarest::daemon::signalling
