#include "intern/relay/stopgap.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "intern/common/task.h"
#include "intern/logging/logging.h"
#include "intern/netwk/dial.h"
#include "intern/platform/adapters.h"
#include "intern/relay/ipv6-blocks.h"
#include "intern/wireguard/host-net-query.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/gwroute/gwroute.h"

namespace lumarest::relay {

namespace {

// Guards the state below. No lookup or probe runs under it; the callers serialise the updates.
std::mutex relayMu;
StopgapDeps deps;
std::map<std::string, std::map<std::string, common::TimePoint>> heldAnswers;
std::map<std::string, bool> leakState;
std::string lastBlockList;
std::string lastBlockError;

StopgapDeps Deps() {
  StopgapDeps d = deps;
  if (!d.LookupAAAA) d.LookupAAAA = lookupAAAA;
  if (!d.LocalIPv6Addrs) d.LocalIPv6Addrs = localIPv6Addrs;
  if (!d.ProbeLeak) d.ProbeLeak = probeDetail;
  if (!d.DNS64Prefixes) d.DNS64Prefixes = gwroute::DNS64Prefixes;
  if (!d.SetIPv6Blocks) d.SetIPv6Blocks = SetIPv6Blocks;
  if (!d.ListIPv6Blocks) d.ListIPv6Blocks = ListIPv6Blocks;
  if (!d.Clock) d.Clock = common::RealClock();
  return d;
}

std::vector<std::string> RoutedNames(const models::Config& cfg) {
  std::vector<std::string> out;
  if (!cfg.Routes.Enabled) return out;
  for (const auto& r : cfg.Routes.List)
    if (r.Enabled && !r.Gateway.empty() && !wireguard::IsIPOrCIDR(r.Dest) &&
        std::find(out.begin(), out.end(), r.Dest) == out.end())
      out.push_back(r.Dest);
  return out;
}

struct Answer {
  std::string dest;
  std::vector<std::string> addrs;
  common::Status err;
};

// The AAAA answers of every routed name, all looked up at once, with no lock held.
std::vector<Answer> LookupAll(const StopgapDeps& d, const std::vector<std::string>& names) {
  std::mutex qMu;
  std::vector<Answer> queue;
  {
    common::TaskGroup lookups;
    for (const auto& name : names) {
      const bool started = lookups.Start("AAAA " + name, [&, name](std::stop_token) {
        auto r = d.LookupAAAA(name);
        Answer a{name, r.ok() ? *r : std::vector<std::string>{}, r.ok() ? common::Ok() : common::Status(r.error())};
        std::lock_guard lock(qMu);
        queue.push_back(std::move(a));
      });
      if (!started) {
        std::lock_guard lock(qMu);
        queue.push_back({name, {}, common::Error("the process is stopping")});
      }
    }
    lookups.Join();
  }
  return queue;
}

// Caller holds relayMu: folds the answers into the held addresses and returns each name's held list.
std::map<std::string, std::vector<std::string>> holdAnswers(const StopgapDeps& d, const std::vector<std::string>& names,
                                                            const std::vector<Answer>& answers) {
  const auto t = d.Clock->Now();
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& a : answers) {
    if (!a.err.ok()) logging::Debugf("routes", "IPv6 lookup {}: {}", a.dest, a.err.Message());
    auto& held = heldAnswers[a.dest];
    for (const auto& addr : a.addrs) held[addr] = t;
    std::vector<std::string> fresh, older;
    for (auto it = held.begin(); it != held.end();) {
      if (t - it->second > kAnswerHold) {
        it = held.erase(it);
        continue;
      }
      (it->second == t ? fresh : older).push_back(it->first);
      ++it;
    }
    fresh.insert(fresh.end(), older.begin(), older.end());
    out[a.dest] = std::move(fresh);
  }
  const std::set<std::string> routed(names.begin(), names.end());
  for (auto it = heldAnswers.begin(); it != heldAnswers.end();) it = routed.count(it->first) ? std::next(it) : heldAnswers.erase(it);
  return out;
}

StopgapDeps CurrentDeps() {
  std::lock_guard lock(relayMu);
  return Deps();
}

// The lookups run first, without relayMu; the hold is updated under it.
std::map<std::string, std::vector<std::string>> resolveRouted(const StopgapDeps& d, const models::Config& cfg) {
  const auto names = RoutedNames(cfg);
  const auto answers = LookupAll(d, names);
  std::lock_guard lock(relayMu);
  return holdAnswers(d, names, answers);
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) { return fmt::format("{}", fmt::join(v, sep)); }

}  // namespace

void SetStopgapDepsForTest(StopgapDeps d) {
  std::lock_guard lock(relayMu);
  deps = std::move(d);
  heldAnswers.clear();
  leakState.clear();
  lastBlockList.clear();
  lastBlockError.clear();
}

std::vector<std::string> blockPrefixes(const std::map<std::string, std::vector<std::string>>& answers,
                                       const std::vector<std::string>& hostAddrs) {
  std::vector<endpoint::Addr> own;
  for (const auto& h : hostAddrs)
    if (auto a = endpoint::ParseAddr(h); a && a->v6) own.push_back(*a);
  std::set<std::string> out;
  for (const auto& [name, addrs] : answers)
    for (const auto& text : addrs) {
      auto a = endpoint::ParseAddr(text);
      if (!a || !a->v6) continue;
      endpoint::Prefix p{*a, 128};
      if ((a->bytes[0] & 0xE0) == 0x20) {
        endpoint::Prefix site{*a, 48};
        const bool ownSite = std::any_of(own.begin(), own.end(), [&](const endpoint::Addr& o) { return site.Contains(o); });
        if (!ownSite) p = site;
      }
      out.insert(gwroute::NetString(p));
    }
  return {out.begin(), out.end()};
}

common::Result<std::vector<std::string>> lookupAAAA(const std::string& name) {
  auto r = netwk::SystemLookup(name, kAAAALimit);
  if (!r) {
    if (r.error().Is(common::ErrorKind::kNotExist)) return std::vector<std::string>{};
    return r.error();
  }
  std::vector<std::string> out;
  for (const auto& a : *r)
    if (auto p = endpoint::ParseAddr(a); p && p->v6) out.push_back(a);
  return out;
}

std::vector<std::string> localIPv6Addrs() {
  std::vector<std::string> out;
  auto adapters = platform::Adapters();
  if (!adapters) return out;
  for (const auto& ad : *adapters)
    for (const auto& a : ad.addresses) {
      if (a.ip.size() != 16) continue;
      endpoint::Addr addr;
      addr.v6 = true;
      std::copy(a.ip.begin(), a.ip.end(), addr.bytes.begin());
      const bool mapped = std::all_of(a.ip.begin(), a.ip.begin() + 10, [](auto b) { return b == 0; }) && a.ip[10] == 0xff &&
                          a.ip[11] == 0xff;
      if (!mapped) out.push_back(gwroute::AddrString(addr));
    }
  return out;
}

std::string probeReason(const std::string& err) {
  if (err.find("forbidden by its access permissions") != std::string::npos) return "access forbidden";
  auto at = err.rfind(": ");
  std::string r = at == std::string::npos ? err : err.substr(at + 2);
  if (!r.empty() && r.back() == '.') r.pop_back();
  return r;
}

void UpdateIPv6Blocks(const models::Config& cfg) {
  const StopgapDeps d = CurrentDeps();
  const auto answers = resolveRouted(d, cfg);
  {
    std::lock_guard lock(relayMu);
    auto list = blockPrefixes(answers, d.LocalIPv6Addrs());
    for (auto& p : d.DNS64Prefixes(cfg.Wireguard.Network)) list.push_back(std::move(p));
    if (cfg.AllTrafficActive()) list.push_back("2000::/3");
    if (auto st = d.SetIPv6Blocks(list); !st.ok()) {
      if (st.Message() == lastBlockError) {
        logging::Debugf("routes", "IPv6 blocks: {}", st.Message());
      } else {
        logging::Warnf("routes", "IPv6 blocks: {}", st.Message());
        lastBlockError = st.Message();
      }
      return;
    }
    lastBlockError.clear();
    const std::string joined = Join(list, ",");
    if (joined != lastBlockList) {
      logging::Infof("routes", "IPv6 blocked for gateway routes and the DNS64 mesh range (falls back to IPv4): [{}]", joined);
      lastBlockList = joined;
    }
  }
  // Probes are network I/O: made without the lock, their outcomes recorded under it.
  std::map<std::string, bool> leaks;
  for (const auto& [name, held] : answers) leaks[name] = !held.empty() && d.ProbeLeak(held.front()).outcome == probeConnected;
  std::lock_guard lock(relayMu);
  for (const auto& [name, leaking] : leaks) {
    const bool was = leakState.count(name) && leakState[name];
    if (leaking != was) {
      if (leaking) {
        logging::Warnf("routes", "IPv6 to {} is NOT blocked ({} connected); traffic may bypass the gateway", name,
                       answers.at(name).front());
      } else {
        logging::Infof("routes", "IPv6 to {} is blocked again", name);
      }
    }
    leakState[name] = leaking;
  }
  for (auto it = leakState.begin(); it != leakState.end();) it = answers.count(it->first) ? std::next(it) : leakState.erase(it);
}

void CleanupIPv6Blocks() {
  std::lock_guard lock(relayMu);
  const StopgapDeps d = Deps();
  if (auto st = d.SetIPv6Blocks({}); !st.ok()) {
    logging::Warnf("routes", "IPv6 blocks cleanup: {}", st.Message());
    return;
  }
  lastBlockList.clear();
}

StopgapStatus IPv6StopgapStatus(const models::Config& cfg) {
  const StopgapDeps d = CurrentDeps();
  StopgapStatus s;
  for (const auto& [name, held] : resolveRouted(d, cfg)) {
    if (held.empty()) continue;
    s.held.push_back(name);
    auto p = d.ProbeLeak(held.front());
    if (p.outcome == probeConnected) s.leaking.push_back(name);
    if (p.outcome == probeNoPath) s.noPath.push_back(name);
  }
  return s;  // map order: already sorted
}

void IPv6StopgapReport(const models::Config& cfg, std::ostream& out) {
  const StopgapDeps d = CurrentDeps();
  out << "Block: WFP filters \"Lumarest Route IPv6 Block <prefix>\" (netsh wfp show filters) and prefix policies, "
         "label 4096 (netsh interface ipv6 show prefixpolicies store=active)\n";
  std::set<std::string> hostHeld;
  if (auto held = d.ListIPv6Blocks(); !held.ok()) {
    out << "Cannot read the blocks from the OS: " << held.error().Message() << "\n";
  } else {
    for (const auto& p : *held) hostHeld.insert(canonPrefix(p));
  }
  std::set<std::string> shown;
  auto heldWord = [&](const std::string& p) {
    shown.insert(canonPrefix(p));
    return hostHeld.count(canonPrefix(p)) ? "held by the OS" : "NOT held by the OS";
  };
  const auto answers = resolveRouted(d, cfg);
  if (answers.empty()) out << "\nNo enabled domain route has a gateway.\n";
  const auto hostAddrs = d.LocalIPv6Addrs();
  for (const auto& [name, held] : answers) {
    out << "\n" << name << "\n";
    if (held.empty()) {
      out << "  AAAA    none (nothing to block)\n";
      continue;
    }
    out << "  AAAA    " << Join(held, ", ") << "\n";
    for (const auto& p : blockPrefixes({{name, held}}, hostAddrs)) out << fmt::format("  prefix  {:<24} {}\n", p, heldWord(p));
    const std::string& a = held.front();
    auto pr = d.ProbeLeak(a);
    switch (pr.outcome) {
      case probeDropped:
        out << fmt::format("  probe   [{}]:443 blocked (dropped, no answer in {} ms)\n", a, pr.ms);
        break;
      case probeNoPath:
        out << fmt::format("  probe   [{}]:443 no answer in {} ms: no IPv6 path, so the block cannot be confirmed\n", a, pr.ms);
        break;
      case probeConnected:
        out << fmt::format("  probe   [{}]:443 CONNECTED in {} ms: IPv6 is not blocked\n", a, pr.ms);
        break;
      case probeRefused:
        out << fmt::format("  probe   [{}]:443 blocked (refused in {} ms: {})\n", a, pr.ms, probeReason(pr.err));
        break;
    }
  }
  for (const auto& p : d.DNS64Prefixes(cfg.Wireguard.Network))
    out << fmt::format("\nDNS64 mesh range\n  prefix  {:<24} {}\n", p, heldWord(p));
  std::vector<std::string> also;
  for (const auto& p : hostHeld)
    if (!shown.count(p)) also.push_back(p);
  if (!also.empty()) out << "\nAlso held (earlier answers, kept 24h0m0s): " << Join(also, ", ") << "\n";
}

}  // namespace lumarest::relay
