#include "intern/relay/stopgap.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "intern/relay/relay-test-support.h"

namespace lumarest::relay {
namespace {

using namespace std::chrono_literals;

models::Route R(std::string dest, std::string gw, bool enabled = true) {
  models::Route r;
  r.Dest = std::move(dest);
  r.Gateway = std::move(gw);
  r.Enabled = enabled;
  return r;
}

TEST(StopgapPrefixTest, BlockPrefixes) {
  using M = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(blockPrefixes(M{{"a", {"2001:db8:1::5", "2001:db8:1::6"}}}, {}), std::vector<std::string>{"2001:db8:1::/48"});
  EXPECT_EQ(blockPrefixes(M{{"a", {"2001:db8:1::5", "2001:db8:1::6"}}}, {"2001:db8:1::99", "fe80::1"}),
            (std::vector<std::string>{"2001:db8:1::5/128", "2001:db8:1::6/128"}));
  EXPECT_EQ(blockPrefixes(M{{"a", {"fd00::1", "junk", "10.0.0.1", "::ffff:1.2.3.4"}}, {"b", {"fd00::1"}}}, {}),
            std::vector<std::string>{"fd00::1/128"});
}

TEST(StopgapPrefixTest, ProbeReason) {
  EXPECT_EQ(probeReason("dial tcp6 [2001:db8::1]:443: An attempt was made to access a socket in a way forbidden by its "
                        "access permissions."),
            "access forbidden");
  EXPECT_EQ(probeReason("dial tcp6 [::1]:443: Connection refused."), "Connection refused");
  EXPECT_EQ(probeReason("reset"), "reset");
}

TEST(StopgapPrefixTest, ProbeOnLoopback) {
  // Nothing listens on [::1]:443 here (without IPv6 on the host the attempt fails just the same).
  auto p = probeDetail("::1");
  EXPECT_TRUE(p.outcome == probeRefused || p.outcome == probeNoPath) << p.outcome << " " << p.err;
  EXPECT_EQ(probeDetail("127.0.0.1").outcome, probeRefused);
}

class StopgapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<common::ManualClock>();
    StopgapDeps d;
    d.Clock = clock_;
    d.LookupAAAA = [this](const std::string& name) -> common::Result<std::vector<std::string>> {
      std::lock_guard l(mu_);
      auto it = aaaa_.find(name);
      if (it == aaaa_.end()) return common::Error("lookup " + name + ": server misbehaving");
      return it->second;
    };
    d.LocalIPv6Addrs = [] { return std::vector<std::string>{"fe80::1"}; };
    d.ProbeLeak = [this](const std::string& a) {
      ++probes_;
      auto it = outcomes_.find(a);
      return it == outcomes_.end() ? Probe{probeDropped, 2000, ""} : it->second;
    };
    d.SetIPv6Blocks = [this](const std::vector<std::string>& l) -> common::Status {
      lists_.push_back(l);
      return blockError_.empty() ? common::Ok() : common::Status(common::Error(blockError_));
    };
    d.ListIPv6Blocks = [this]() -> common::Result<std::vector<std::string>> { return osHeld_; };
    SetStopgapDepsForTest(d);
    cfg_.Routes.Enabled = true;
    cfg_.Routes.List = {R("app.example", "n-gw"), R("10.0.0.0/24", "n-gw"), R("nogw.example", ""),
                        R("off.example", "n-gw", false)};
  }
  void TearDown() override { SetStopgapDepsForTest({}); }

  std::mutex mu_;
  std::shared_ptr<common::ManualClock> clock_;
  std::map<std::string, std::vector<std::string>> aaaa_;
  std::map<std::string, Probe> outcomes_;
  std::vector<std::vector<std::string>> lists_;
  std::vector<std::string> osHeld_;
  std::string blockError_;
  int probes_ = 0;
  models::Config cfg_;
  testing::Lines log_;
};

TEST_F(StopgapTest, BlockListHoldsAnswersForADay) {
  aaaa_["app.example"] = {"2001:db8:1::5", "93.184.216.34"};
  cfg_.Wireguard.Network = "100.64.0.0/10";
  UpdateIPv6Blocks(cfg_);
  ASSERT_EQ(lists_.size(), 1u);
  EXPECT_EQ(lists_[0], (std::vector<std::string>{"2001:db8:1::/48", "64:ff9b::6440:0/106"}));
  EXPECT_EQ(log_.Count("IPv6 blocked for gateway routes and the DNS64 mesh range (falls back to IPv4): "
                       "[2001:db8:1::/48,64:ff9b::6440:0/106]"),
            1);
  UpdateIPv6Blocks(cfg_);
  EXPECT_EQ(log_.Count("IPv6 blocked for gateway routes"), 1);

  // A new answer: the old address stays blocked until 24 h after it was last returned.
  aaaa_["app.example"] = {"2001:db8:2::7"};
  clock_->Advance(24h);
  UpdateIPv6Blocks(cfg_);
  EXPECT_EQ(lists_.back(), (std::vector<std::string>{"2001:db8:1::/48", "2001:db8:2::/48", "64:ff9b::6440:0/106"}));
  aaaa_.erase("app.example");  // a failed lookup keeps what is held
  clock_->Advance(1s);
  UpdateIPv6Blocks(cfg_);
  EXPECT_EQ(lists_.back(), (std::vector<std::string>{"2001:db8:2::/48", "64:ff9b::6440:0/106"}));
  EXPECT_TRUE(log_.Has("IPv6 lookup app.example: lookup app.example: server misbehaving"));

  // All-traffic: the whole global space last.
  models::Route all = R("0.0.0.0/0", "n-gw");
  cfg_.Routes.List.push_back(all);
  UpdateIPv6Blocks(cfg_);
  EXPECT_EQ(lists_.back().back(), "2000::/3");
}

TEST_F(StopgapTest, NothingToBlock) {
  cfg_.Routes.List.clear();
  UpdateIPv6Blocks(cfg_);
  ASSERT_EQ(lists_.size(), 1u);
  EXPECT_TRUE(lists_[0].empty());
  EXPECT_FALSE(log_.Has("IPv6 blocked"));
  EXPECT_EQ(probes_, 0);
}

TEST_F(StopgapTest, LeaksAndBlockErrorsAreLoggedOnChange) {
  aaaa_["app.example"] = {"2001:db8:1::5"};
  outcomes_["2001:db8:1::5"] = {probeConnected, 12, ""};
  UpdateIPv6Blocks(cfg_);
  UpdateIPv6Blocks(cfg_);
  EXPECT_EQ(log_.Count("IPv6 to app.example is NOT blocked (2001:db8:1::5 connected); traffic may bypass the gateway"), 1);
  outcomes_.clear();
  UpdateIPv6Blocks(cfg_);
  UpdateIPv6Blocks(cfg_);
  EXPECT_EQ(log_.Count("IPv6 to app.example is blocked again"), 1);

  blockError_ = "FwpmEngineOpen0: Access is denied.";
  const int probes = probes_;
  UpdateIPv6Blocks(cfg_);
  UpdateIPv6Blocks(cfg_);
  EXPECT_EQ(log_.Count("[W] routes - IPv6 blocks: FwpmEngineOpen0: Access is denied."), 1);
  EXPECT_EQ(log_.Count("[D] routes - IPv6 blocks: FwpmEngineOpen0: Access is denied."), 1);
  EXPECT_EQ(probes_, probes);  // no probes after a failed block

  CleanupIPv6Blocks();
  EXPECT_TRUE(log_.Has("IPv6 blocks cleanup: FwpmEngineOpen0: Access is denied."));
  blockError_.clear();
  CleanupIPv6Blocks();
  EXPECT_TRUE(lists_.back().empty());
}

TEST_F(StopgapTest, StatusAndReport) {
  cfg_.Routes.List = {R("app.example", "n-gw"), R("cdn.example", "n-gw"), R("none.example", "n-gw"),
                      R("v6.example", "n-gw")};
  cfg_.Wireguard.Network = "100.64.0.0/10";
  aaaa_["app.example"] = {"2001:db8:1::5"};
  aaaa_["cdn.example"] = {"2001:db8:3::9", "2001:db8:4::1"};
  aaaa_["none.example"] = {};
  aaaa_["v6.example"] = {"fd00::7"};
  outcomes_["2001:db8:3::9"] = {probeConnected, 31, ""};
  outcomes_["fd00::7"] = {probeRefused, 4,
                          "dial tcp6 [fd00::7]:443: An attempt was made to access a socket in a way forbidden by its "
                          "access permissions."};
  outcomes_["2001:db8:1::5"] = {probeNoPath, 0, "dial udp6: network is unreachable"};
  osHeld_ = {"2001:db8:1::/48", "2001:db8:3::/48", "2001:db8:9::/48", "2000::/3"};

  auto s = IPv6StopgapStatus(cfg_);
  EXPECT_EQ(s.held, (std::vector<std::string>{"app.example", "cdn.example", "v6.example"}));
  EXPECT_EQ(s.leaking, std::vector<std::string>{"cdn.example"});
  EXPECT_EQ(s.noPath, std::vector<std::string>{"app.example"});

  std::ostringstream out;
  IPv6StopgapReport(cfg_, out);
  EXPECT_EQ(out.str(),
            "Block: WFP filters \"Lumarest Route IPv6 Block <prefix>\" (netsh wfp show filters) and prefix policies, "
            "label 4096 (netsh interface ipv6 show prefixpolicies store=active)\n"
            "\napp.example\n"
            "  AAAA    2001:db8:1::5\n"
            "  prefix  2001:db8:1::/48          held by the OS\n"
            "  probe   [2001:db8:1::5]:443 no answer in 0 ms: no IPv6 path, so the block cannot be confirmed\n"
            "\ncdn.example\n"
            "  AAAA    2001:db8:3::9, 2001:db8:4::1\n"
            "  prefix  2001:db8:3::/48          held by the OS\n"
            "  prefix  2001:db8:4::/48          NOT held by the OS\n"
            "  probe   [2001:db8:3::9]:443 CONNECTED in 31 ms: IPv6 is not blocked\n"
            "\nnone.example\n"
            "  AAAA    none (nothing to block)\n"
            "\nv6.example\n"
            "  AAAA    fd00::7\n"
            "  prefix  fd00::7/128              NOT held by the OS\n"
            "  probe   [fd00::7]:443 blocked (refused in 4 ms: access forbidden)\n"
            "\nDNS64 mesh range\n"
            "  prefix  64:ff9b::6440:0/106      NOT held by the OS\n"
            "\nAlso held (earlier answers, kept 24h0m0s): 2000::/3, 2001:db8:9::/48\n");

  osHeld_.clear();
  cfg_.Routes.List.clear();
  cfg_.Wireguard.Network.clear();
  std::ostringstream empty;
  IPv6StopgapReport(cfg_, empty);
  EXPECT_TRUE(empty.str().ends_with("\nNo enabled domain route has a gateway.\n")) << empty.str();
}

}  // namespace
}  // namespace lumarest::relay
