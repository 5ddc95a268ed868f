#include "intern/windivfw/acl.h"

#include <gtest/gtest.h>

#include "intern/windivfw/ipv4.h"

namespace lumarest::windivfw {
namespace {

std::uint32_t A(const char* s) { return *ParseIPv4(s); }

struct Probe {
  const char* src;
  const char* dst;
  std::uint8_t proto;
  std::uint16_t port;
  const char* action;
  const char* rule;
};

// The compiled decision and the rule-by-rule text evaluation must agree on every probe.
void Check(const ACL& acl, const std::vector<Probe>& probes) {
  for (const auto& p : probes) {
    auto d = acl.Decide(true, A(p.src), A(p.dst), p.proto, p.port);
    EXPECT_EQ(d.ActionText(), p.action) << p.src << " " << int(p.proto) << " " << p.port;
    EXPECT_EQ(d.Name(), p.rule) << p.src << " " << int(p.proto) << " " << p.port;
    auto [action, rule] = acl.Evaluate("input", p.src, p.dst, ProtocolWord(p.proto), p.port);
    EXPECT_EQ(action, p.action);
    EXPECT_EQ(rule, p.rule);
  }
}

TEST(ACLTest, MatchingRules) {
  auto acl = ACL::New({
      {"upper", "input", "", "", "TCP", 0, "drop"},                 // words are lower case: never
      {"ssh", "", "any", "any", "any", 22, "drop"},                  // ICMP ignores the port
      {"bogus-src", "input", "not-an-address", "any", "any", 0, "drop"},
      {"output-only", "output", "any", "any", "any", 0, "drop"},
      {"net", "any", "10.8.0.0/24", "10.8.0.5", "udp", 53, "allow"},
      {"gre", "input", "any", "any", "proto-47", 0, "reject"},
      {"tcp-6", "input", "any", "any", "proto-6", 0, "reject"},      // "tcp" is the word for 6
      {"far", "input", "10.9.0.0/16", "any", "any", 0, "reject"},
  });
  ASSERT_TRUE(acl.ok());
  Check(**acl, {
                   {"10.8.0.9", "10.8.0.5", 1, 0, "drop", "ssh"},
                   {"10.8.0.9", "10.8.0.5", 6, 22, "drop", "ssh"},
                   {"10.8.0.9", "10.8.0.5", 6, 80, "allow", "default-allow"},
                   {"10.8.0.200", "10.8.0.5", 17, 53, "allow", "net"},
                   {"10.8.0.200", "10.8.0.6", 17, 53, "allow", "default-allow"},
                   {"10.8.0.9", "10.8.0.5", 47, 0, "drop", "ssh"},  // a port never restricts other protocols
                   {"10.9.3.4", "10.8.0.5", 6, 80, "reject", "far"},
               });
}

TEST(ACLTest, SourceRunsKeepListOrder) {
  std::vector<ACLRule> rules;
  for (int i = 1; i <= 200; ++i)
    rules.push_back({"acl-10.8.0." + std::to_string(i), "input", "10.8.0." + std::to_string(i), "any", "any", 0, "allow"});
  rules.insert(rules.begin() + 50, ACLRule{"deny-3", "input", "10.8.0.3", "any", "any", 0, "drop"});  // after acl-10.8.0.3
  rules.push_back({"dup-7", "input", "10.8.0.7", "any", "any", 0, "drop"});
  rules.push_back({"only-ssh", "input", "10.8.1.0/24", "any", "tcp", 22, "allow"});
  rules.push_back({"drop-all", "input", "any", "any", "any", 0, "reject"});
  auto acl = ACL::New(rules);
  ASSERT_TRUE(acl.ok());
  Check(**acl, {
                   {"10.8.0.3", "10.8.0.5", 6, 1, "allow", "acl-10.8.0.3"},
                   {"10.8.0.7", "10.8.0.5", 6, 1, "allow", "acl-10.8.0.7"},
                   {"10.8.0.200", "10.8.0.5", 17, 9, "allow", "acl-10.8.0.200"},
                   {"10.8.0.201", "10.8.0.5", 17, 9, "reject", "drop-all"},
                   {"10.8.1.1", "10.8.0.5", 6, 22, "allow", "only-ssh"},
                   {"10.8.1.1", "10.8.0.5", 6, 23, "reject", "drop-all"},
               });
}

TEST(ACLTest, ValidationKeepsTheRulesInForce) {
  auto acl = ACL::New({{"drop-all", "input", "any", "any", "any", 0, "reject"}});
  ASSERT_TRUE(acl.ok());
  auto s = (*acl)->UpdateRules({{"ok", "", "", "", "", 0, "allow"}, {"x", "", "", "", "", 0, "Allow"}});
  EXPECT_EQ(s.Message(), "rule 1 (x): Action must be 'allow', 'drop', or 'reject', got 'Allow'");
  EXPECT_EQ((*acl)->Decide(true, A("10.8.0.9"), A("10.8.0.5"), 6, 1).Name(), "drop-all");
  EXPECT_FALSE(ACL::New({{"", "", "", "", "", 0, "allow"}}).ok());
  ASSERT_TRUE((*acl)->UpdateRules({}).ok());
  EXPECT_EQ((*acl)->Decide(true, A("10.8.0.9"), A("10.8.0.5"), 6, 1).Name(), "default-allow");
}

}  // namespace
}  // namespace lumarest::windivfw
