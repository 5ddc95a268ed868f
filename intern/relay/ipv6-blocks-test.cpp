#include "intern/relay/ipv6-blocks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "intern/relay/relay-test-support.h"

namespace lumarest::relay {
namespace {

struct FakeHost {
  std::vector<std::string> calls;
  std::map<std::string, std::string> policies{{"::1/128", "0"}, {"::/0", "1"}};  // prefix -> label
  std::set<std::string> failAdd;
  std::map<std::uint64_t, std::string> filters;  // id -> name, across sessions
  std::uint64_t nextId = 1;
  int opens = 0, closes = 0;
  std::string lastListing;
  bool showFails = false;

  struct Session : platform::BlockFilters {
    FakeHost* h;
    std::vector<std::uint64_t> mine;
    explicit Session(FakeHost* host) : h(host) {}
    ~Session() override {
      ++h->closes;
      for (auto id : mine) h->filters.erase(id);
    }
    common::Result<std::uint64_t> AddBlock(const std::array<std::uint8_t, 16>&, int, const std::string& name) override {
      auto id = h->nextId++;
      h->filters[id] = name;
      mine.push_back(id);
      return id;
    }
    common::Status Delete(std::uint64_t id) override {
      if (!h->filters.erase(id)) return common::Error("FwpmFilterDeleteById0: not found");
      return common::Ok();
    }
  };

  wireguard::NetshRun Netsh(const std::vector<std::string>& a) {
    std::string line;
    for (const auto& x : a) line += (line.empty() ? "" : " ") + x;
    calls.push_back(line);
    if (a.size() >= 4 && a[2] == "show" && a[3] == "prefixpolicies") {
      if (showFails) return {"  The service is not running.\n", common::Error("exit status 1")};
      std::string out = "Precedence  Label  Prefix\n----------  -----  ------\n";
      for (const auto& [p, l] : policies) out += "         5  " + l + "  " + p + "\n";
      return {out, common::Ok()};
    }
    if (a.size() >= 5 && a[3] == "prefixpolicy") {
      std::string prefix = a[4].substr(7);
      if (a[2] == "delete") policies.erase(prefix);
      if (a[2] == "add") {
        if (failAdd.count(prefix)) return {"The parameter is incorrect.\n", common::Error("exit status 1")};
        policies[prefix] = "4096";
      }
      return {"Ok.\n", common::Ok()};
    }
    if (a.size() == 4 && a[0] == "wfp") {
      lastListing = a[3].substr(5);
      std::ofstream f(lastListing);
      f << "<wfpdiag><filters>";
      for (const auto& [id, n] : filters) f << "<item><displayData><name>" << n << "</name></displayData></item>";
      f << "<name>Lumarest Route IPv6 Block nonsense</name></filters></wfpdiag>";
      return {"Data collection successful\n", common::Ok()};
    }
    return {"", common::Ok()};
  }
};

class IPv6BlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::filesystem::temp_directory_path() / ("ipv6-blocks-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(tmp_);
    SetBlockDepsForTest({.Netsh = [this](const std::vector<std::string>& a) { return host_.Netsh(a); },
                         .OpenFilters = [this]() -> common::Result<std::unique_ptr<platform::BlockFilters>> {
                           ++host_.opens;
                           return std::unique_ptr<platform::BlockFilters>(new FakeHost::Session(&host_));
                         },
                         .TempDir = [this] { return tmp_.string(); }});
  }
  void TearDown() override {
    SetBlockDepsForTest({});
    std::filesystem::remove_all(tmp_);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& [id, n] : host_.filters) out.push_back(n);
    return out;
  }
  FakeHost host_;
  testing::Lines log_;
  std::filesystem::path tmp_;
};

TEST_F(IPv6BlocksTest, HoldsExactlyTheListAndIsIdempotent) {
  host_.policies["2001:db8:9::/48"] = "4096";  // an earlier run's policy, no longer wanted
  ASSERT_TRUE(SetIPv6Blocks({"2001:db8:1::5/48", "fd00::1/128"}).ok());
  EXPECT_EQ(host_.calls, (std::vector<std::string>{
                             "advfirewall firewall delete rule name=Lumarest Route IPv6 Block",
                             "interface ipv6 show prefixpolicies store=active",
                             "interface ipv6 delete prefixpolicy prefix=2001:db8:9::/48 store=active",
                             "interface ipv6 add prefixpolicy prefix=2001:db8:1::/48 precedence=5 label=4096 store=active",
                             "interface ipv6 add prefixpolicy prefix=fd00::1/128 precedence=5 label=4096 store=active",
                         }));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Lumarest Route IPv6 Block 2001:db8:1::5/48",
                                               "Lumarest Route IPv6 Block fd00::1/128"}));
  host_.calls.clear();
  ASSERT_TRUE(SetIPv6Blocks({"2001:db8:1::5/48", "fd00::1/128"}).ok());
  EXPECT_EQ(host_.calls, std::vector<std::string>{"interface ipv6 show prefixpolicies store=active"});
  EXPECT_EQ(host_.filters.size(), 2u);
  EXPECT_EQ(host_.opens, 1);

  // Dropping one: its policy and filter go, the other filter keeps its ID.
  host_.calls.clear();
  ASSERT_TRUE(SetIPv6Blocks({"fd00::1/128"}).ok());
  EXPECT_EQ(host_.calls[1], "interface ipv6 delete prefixpolicy prefix=2001:db8:1::/48 store=active");
  ASSERT_EQ(host_.filters.size(), 1u);
  EXPECT_EQ(host_.filters.begin()->first, 2u);

  // Empty: the session closes (its filters with it) and every label-4096 policy goes.
  host_.policies["2001:db8:7::/48"] = "4096";
  ASSERT_TRUE(SetIPv6Blocks({}).ok());
  EXPECT_TRUE(host_.filters.empty());
  EXPECT_EQ(host_.closes, 1);
  EXPECT_EQ(host_.policies, (std::map<std::string, std::string>{{"::1/128", "0"}, {"::/0", "1"}}));
  // Empty again with no session: only the alignment runs.
  host_.calls.clear();
  ASSERT_TRUE(SetIPv6Blocks({}).ok());
  EXPECT_EQ(host_.calls, std::vector<std::string>{"interface ipv6 show prefixpolicies store=active"});
}

TEST_F(IPv6BlocksTest, PolicyFailuresWarnOncePerStreak) {
  host_.failAdd = {"fd00::1/128"};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SetIPv6Blocks({"fd00::1/128"}).ok());
  EXPECT_EQ(log_.Count("IPv6 prefix policy fd00::1/128: exit status 1: The parameter is incorrect."), 1);
  EXPECT_EQ(host_.filters.size(), 1u);  // the filter side does not depend on it
  host_.failAdd.clear();
  ASSERT_TRUE(SetIPv6Blocks({"fd00::1/128"}).ok());
  host_.policies.erase("fd00::1/128");
  host_.failAdd = {"fd00::1/128"};
  ASSERT_TRUE(SetIPv6Blocks({"fd00::1/128"}).ok());
  EXPECT_EQ(log_.Count("IPv6 prefix policy fd00::1/128"), 2);

  host_.showFails = true;
  ASSERT_TRUE(SetIPv6Blocks({"fd00::1/128"}).ok());
  EXPECT_TRUE(log_.Has("IPv6 prefix policies: exit status 1: The service is not running."));
}

TEST_F(IPv6BlocksTest, RefusesWhatIsNotAnIPv6Prefix) {
  EXPECT_EQ(SetIPv6Blocks({"10.0.0.0/8"}).Message(), "not an IPv6 prefix: 10.0.0.0/8");
  EXPECT_EQ(SetIPv6Blocks({"fd00::1"}).Message(), "invalid CIDR address: fd00::1");
  EXPECT_EQ(canonPrefix("10.0.0.0/8"), "");
  EXPECT_EQ(canonPrefix("::ffff:10.0.0.1"), "");
  EXPECT_EQ(canonPrefix("FD00::1"), "fd00::1/128");
  for (const auto& c : host_.calls) EXPECT_EQ(c.find("prefix=10."), std::string::npos) << c;
}

TEST_F(IPv6BlocksTest, ListNeedsBothFilterAndPolicy) {
  ASSERT_TRUE(SetIPv6Blocks({"2001:db8:1::/48", "fd00::1/128"}).ok());
  host_.policies.erase("fd00::1/128");          // a filter without its policy
  host_.policies["2001:db8:2::/48"] = "4096";  // a policy without a filter
  auto listed = ListIPv6Blocks();
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ(*listed, std::vector<std::string>{"2001:db8:1::/48"});
  // The listing lived in a private folder of its own, gone afterwards.
  ASSERT_FALSE(host_.lastListing.empty());
  EXPECT_EQ(std::filesystem::path(host_.lastListing).filename(), "lumarest-wfp-filters.xml");
  EXPECT_NE(std::filesystem::path(host_.lastListing).parent_path(), tmp_);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(host_.lastListing).parent_path()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));

  host_.showFails = true;
  EXPECT_EQ(ListIPv6Blocks().error().Message(),
            "netsh show prefixpolicies: exit status 1: The service is not running.");
}

}  // namespace
}  // namespace lumarest::relay
