#include "intern/windivfw/acl.h"

#include <fmt/format.h>

#include <unordered_map>

#include "intern/windivfw/ipv4.h"

namespace lumarest::windivfw {

namespace {

// An address test: any, inside a network (a single address is a /32), or never.
struct AddrMatch {
  enum Kind : std::uint8_t { kAny, kNet, kNever } kind = kAny;
  Network net;
  bool Matches(std::uint32_t a) const { return kind == kAny || (kind == kNet && net.Contains(a)); }
  bool Single() const { return kind == kNet && net.prefix == 32; }
};

AddrMatch CompileAddr(const std::string& text) {
  AddrMatch m;
  if (text.empty() || text == "any") return m;
  if (auto n = ParseNetwork(text); n.net) {
    m.kind = AddrMatch::kNet;
    m.net = *n.net;
  } else if (auto ip = ParseIPv4(text)) {
    m.kind = AddrMatch::kNet;
    m.net = Network{*ip, ~std::uint32_t(0), 32};
  } else {
    m.kind = AddrMatch::kNever;
  }
  return m;
}

constexpr int kAnyProto = -1;
constexpr int kNeverProto = -2;

int CompileProto(const std::string& text) {
  if (text.empty() || text == "any") return kAnyProto;
  for (int p = 0; p < 256; ++p)
    if (ProtocolWord(static_cast<std::uint8_t>(p)) == text) return p;
  return kNeverProto;
}

bool MatchesText(const std::string& rule, const std::string& addr) {
  if (auto n = ParseNetwork(rule); n.net) {
    auto a = ParseIPv4(addr);
    return a && n.net->Contains(*a);
  }
  auto r = ParseIPv4(rule);
  auto a = ParseIPv4(addr);
  return r && a && *r == *a;
}

}  // namespace

struct ACL::Compiled {
  struct Rule {
    bool input = false;  // the direction admits "input"
    AddrMatch src, dst;
    int proto = kAnyProto;
    std::uint16_t port = 0;
    ACLAction action = ACLAction::kAllow;
  };
  // A step is one rule, or a run of rules alike but for their single source address.
  struct Step {
    int first = 0;
    int count = 1;
    std::unordered_map<std::uint32_t, int> bySource;  // runs only: first rule per address
  };
  std::vector<ACLRule> text;
  std::vector<Rule> rules;
  std::vector<Step> steps;

  bool Matches(const Rule& r, std::uint32_t src, std::uint32_t dst, std::uint8_t proto, std::uint16_t port,
               bool checkSource) const {
    if (checkSource && !r.src.Matches(src)) return false;
    if (!r.dst.Matches(dst)) return false;
    if (r.proto == kNeverProto || (r.proto != kAnyProto && r.proto != proto)) return false;
    if (r.port != 0 && (proto == 6 || proto == 17) && port != r.port) return false;
    return true;
  }
};

std::string ProtocolWord(std::uint8_t proto) {
  switch (proto) {
    case 1: return "icmp";
    case 6: return "tcp";
    case 17: return "udp";
    default: return fmt::format("proto-{}", proto);
  }
}

common::Status ValidateRules(const std::vector<ACLRule>& rules) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    if (r.Name.empty()) return common::Error(fmt::format("rule {}: Name is required", i), common::ErrorKind::kInvalid);
    if (r.Action != "allow" && r.Action != "drop" && r.Action != "reject")
      return common::Error(
          fmt::format("rule {} ({}): Action must be 'allow', 'drop', or 'reject', got '{}'", i, r.Name, r.Action),
          common::ErrorKind::kInvalid);
  }
  return common::Ok();
}

const std::string& ACL::Decision::Name() const {
  static const std::string kDefault = "default-allow";
  if (rule < 0 || !view) return kDefault;
  const std::string& n = view->text[rule].Name;
  static const std::string kUnnamed = "unnamed";
  return n.empty() ? kUnnamed : n;
}

std::string_view ACL::Decision::ActionText() const {
  switch (action) {
    case ACLAction::kAllow: return "allow";
    case ACLAction::kDrop: return "drop";
    case ACLAction::kReject: return "reject";
  }
  return "allow";
}

common::Result<std::unique_ptr<ACL>> ACL::New(const std::vector<ACLRule>& rules) {
  if (auto s = ValidateRules(rules); !s) return s.error();
  std::unique_ptr<ACL> acl(new ACL());
  if (auto s = acl->UpdateRules(rules); !s) return s.error();
  return acl;
}

common::Status ACL::UpdateRules(const std::vector<ACLRule>& rules) {
  if (auto s = ValidateRules(rules); !s) return s;
  auto c = std::make_shared<Compiled>();
  c->text = rules;
  for (const auto& r : rules) {
    Compiled::Rule cr;
    cr.input = r.Direction.empty() || r.Direction == "any" || r.Direction == "input";
    cr.src = CompileAddr(r.SourceIP);
    cr.dst = CompileAddr(r.DestIP);
    cr.proto = CompileProto(r.Protocol);
    cr.port = r.DestPort;
    cr.action = r.Action == "allow" ? ACLAction::kAllow : r.Action == "drop" ? ACLAction::kDrop : ACLAction::kReject;
    c->rules.push_back(cr);
  }
  // Consecutive input rules with a single source address and the same rest form a run.
  auto alike = [](const Compiled::Rule& a, const Compiled::Rule& b) {
    return a.input && b.input && a.src.Single() && b.src.Single() && a.dst.kind == b.dst.kind &&
           a.dst.net.addr == b.dst.net.addr && a.dst.net.mask == b.dst.net.mask && a.proto == b.proto &&
           a.port == b.port;
  };
  for (int i = 0; i < static_cast<int>(c->rules.size());) {
    int j = i + 1;
    while (j < static_cast<int>(c->rules.size()) && alike(c->rules[i], c->rules[j])) ++j;
    Compiled::Step step{i, j - i, {}};
    if (step.count > 1)
      for (int k = j - 1; k >= i; --k) step.bySource[c->rules[k].src.net.addr] = k;  // the earliest wins
    c->steps.push_back(std::move(step));
    i = j;
  }
  std::lock_guard lock(mu_);
  rules_ = std::move(c);
  return common::Ok();
}

std::shared_ptr<const ACL::Compiled> ACL::Snapshot() const {
  std::lock_guard lock(mu_);
  return rules_;
}

std::size_t ACL::Size() const {
  auto c = Snapshot();
  return c ? c->rules.size() : 0;
}

ACL::Decision ACL::Decide(bool input, std::uint32_t src, std::uint32_t dst, std::uint8_t proto,
                          std::uint16_t port) const {
  auto snap = Snapshot();
  Decision d = Decide(snap, input, src, dst, proto, port);
  d.rules = std::move(snap);
  return d;
}

ACL::Decision ACL::Decide(const std::shared_ptr<const Compiled>& rules, bool input, std::uint32_t src,
                          std::uint32_t dst, std::uint8_t proto, std::uint16_t port) {
  Decision d;
  d.view = rules.get();
  if (!rules || !input) return d;
  const Compiled& c = *rules;
  for (const auto& step : c.steps) {
    if (step.count > 1) {
      auto it = step.bySource.find(src);
      if (it == step.bySource.end()) continue;
      const auto& r = c.rules[it->second];
      if (!c.Matches(r, src, dst, proto, port, false)) continue;
      d.action = r.action;
      d.rule = it->second;
      return d;
    }
    const auto& r = c.rules[step.first];
    if (!r.input || !c.Matches(r, src, dst, proto, port, true)) continue;
    d.action = r.action;
    d.rule = step.first;
    return d;
  }
  return d;
}

std::pair<std::string, std::string> ACL::Evaluate(const std::string& direction, const std::string& src,
                                                  const std::string& dst, const std::string& protoWord,
                                                  std::uint16_t port) const {
  auto c = Snapshot();
  if (!c) return {"allow", "default-allow"};
  for (const auto& r : c->text) {
    if (!(r.Direction.empty() || r.Direction == "any" || r.Direction == direction)) continue;
    if (!r.SourceIP.empty() && r.SourceIP != "any" && !MatchesText(r.SourceIP, src)) continue;
    if (!r.DestIP.empty() && r.DestIP != "any" && !MatchesText(r.DestIP, dst)) continue;
    if (!r.Protocol.empty() && r.Protocol != "any" && r.Protocol != protoWord) continue;
    if (r.DestPort != 0 && (protoWord == "tcp" || protoWord == "udp") && port != r.DestPort) continue;
    return {r.Action, r.Name.empty() ? "unnamed" : r.Name};
  }
  return {"allow", "default-allow"};
}

}  // namespace lumarest::windivfw
