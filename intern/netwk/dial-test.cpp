#include "intern/netwk/dial.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "intern/netwk/http-client.h"

namespace lumarest::netwk {
namespace {

namespace fs = std::filesystem;
using Addrs = std::vector<std::string>;

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lumarest-dial-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    SetHostCacheFileForTest((dir_ / "host-cache.json").string());
    SetUplinkDNSFunc(nullptr);
  }
  void TearDown() override {
    SetSystemResolverForTest(nullptr);
    SetUplinkDNSFunc(nullptr);
    SetHostCacheFileForTest("");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Answer(std::map<std::string, Addrs> table) {
    calls_ = std::make_shared<int>(0);
    auto calls = calls_;
    SetSystemResolverForTest([table, calls](const std::string& host, std::chrono::milliseconds) -> common::Result<Addrs> {
      ++*calls;
      auto it = table.find(host);
      if (it == table.end()) return common::Error("lookup " + host + ": no such host", common::ErrorKind::kNotExist);
      return it->second;
    });
  }
  std::string CacheText() const {
    std::ifstream in(dir_ / "host-cache.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::shared_ptr<int> calls_;
};

TEST_F(DialTest, HostCacheFileFormAndNoRewriteForSameSet) {
  Answer({{"hub.example.net", {"10.1.1.2", "10.1.1.1", "2001:db8::1"}}, {"a.example.net", {"192.0.2.7"}}});
  ASSERT_TRUE(LookupHost("hub.example.net").ok());
  ASSERT_TRUE(LookupHost("a.example.net").ok());
  EXPECT_EQ(CacheText(), R"({"a.example.net":["192.0.2.7"],"hub.example.net":["10.1.1.1","10.1.1.2","2001:db8::1"]})");
  EXPECT_FALSE(fs::exists(dir_ / "host-cache.json.tmp"));

  // The same set in another order must not touch the file.
  std::ofstream(dir_ / "host-cache.json", std::ios::trunc) << "sentinel";
  Answer({{"hub.example.net", {"2001:db8::1", "10.1.1.1", "10.1.1.2"}}});
  ASSERT_TRUE(LookupHost("hub.example.net").ok());
  EXPECT_EQ(CacheText(), "sentinel");

  // A changed set is written.
  Answer({{"hub.example.net", {"10.1.1.3"}}});
  ASSERT_TRUE(LookupHost("hub.example.net").ok());
  EXPECT_EQ(CacheText(), R"({"a.example.net":["192.0.2.7"],"hub.example.net":["10.1.1.3"]})");
}

TEST_F(DialTest, FailingResolversFallBackToRememberedAddresses) {
  std::ofstream(dir_ / "host-cache.json") << R"({"cfg.example.net":["198.51.100.9","2001:db8::9"]})";
  SetHostCacheFileForTest((dir_ / "host-cache.json").string());
  Answer({});
  auto got = LookupHost("cfg.example.net");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (Addrs{"198.51.100.9", "2001:db8::9"}));
  auto targets = DialTargets("tcp4", "cfg.example.net:443");
  ASSERT_TRUE(targets.ok());
  EXPECT_EQ(*targets, (Addrs{"198.51.100.9:443"}));

  auto unknown = DialTargets("tcp4", "other.example.net:443");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "dial tcp4: lookup other.example.net: no such host");
}

TEST_F(DialTest, UplinkResolverIsAskedOnlyAfterTheSystemOneFails) {
  Answer({{"ok.example.net", {"192.0.2.1"}}});
  int uplinkAsked = 0;
  SetUplinkDNSFunc([&] {
    ++uplinkAsked;
    return Addrs{};  // no bypass running: no resolver
  });
  ASSERT_TRUE(LookupHost("ok.example.net").ok());
  EXPECT_EQ(uplinkAsked, 0);
  EXPECT_FALSE(LookupHost("bad.example.net").ok());
  EXPECT_EQ(uplinkAsked, 1);
}

TEST_F(DialTest, ThirtyTwoNamesAtMost) {
  std::map<std::string, Addrs> table;
  for (int i = 0; i < 33; ++i) table["h" + std::to_string(i) + ".example.net"] = {"192.0.2." + std::to_string(i)};
  Answer(table);
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(LookupHost("h" + std::to_string(i) + ".example.net").ok());
  EXPECT_TRUE(RememberedHost("h32.example.net").empty());
  EXPECT_EQ(CacheText().find("h32.example.net"), std::string::npos);
  // A stored name still updates.
  Answer({{"h0.example.net", {"192.0.2.200"}}});
  ASSERT_TRUE(LookupHost("h0.example.net").ok());
  EXPECT_EQ(RememberedHost("h0.example.net"), (Addrs{"192.0.2.200"}));
}

TEST_F(DialTest, DialTargetsByNetwork) {
  Answer({{"mixed.example.net", {"2001:db8::1", "192.0.2.1", "::ffff:192.0.2.2"}}, {"v6.example.net", {"2001:db8::2"}}});
  struct Case {
    const char* network;
    const char* address;
    Addrs want;
  } cases[] = {
      {"tcp", "mixed.example.net:80", {"192.0.2.1:80", "::ffff:192.0.2.2:80", "[2001:db8::1]:80"}},
      {"tcp4", "mixed.example.net:80", {"192.0.2.1:80", "::ffff:192.0.2.2:80"}},
      {"tcp6", "mixed.example.net:80", {"[2001:db8::1]:80"}},
      {"tcp4", "192.0.2.5:80", {"192.0.2.5:80"}},
      {"tcp", "[2001:db8::5]:443", {"[2001:db8::5]:443"}},
      {"tcp", "no-port", {"no-port"}},
  };
  for (const auto& c : cases) {
    auto got = DialTargets(c.network, c.address);
    ASSERT_TRUE(got.ok()) << c.network << " " << c.address;
    // "::ffff:" literals count as IPv4 but are joined as written.
    Addrs want = c.want;
    for (auto& w : want)
      if (w == "::ffff:192.0.2.2:80") w = "[::ffff:192.0.2.2]:80";
    EXPECT_EQ(*got, want) << c.network << " " << c.address;
  }
  const int before = *calls_;
  ASSERT_TRUE(DialTargets("tcp", "192.0.2.9:1").ok());
  EXPECT_EQ(*calls_, before);  // a literal is never looked up
  EXPECT_TRUE(RememberedHost("192.0.2.9").empty());

  auto none = DialTargets("tcp4", "v6.example.net:80");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no tcp4 address for v6.example.net");
  EXPECT_EQ(ForNetwork("udp", {"x", "192.0.2.1"}), (Addrs{"192.0.2.1", "x"}));
}

TEST_F(DialTest, ResolveUDP) {
  Answer({{"peer.example.net", {"2001:db8::3", "192.0.2.3"}}});
  auto a = ResolveUDP("peer.example.net:51820");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->String(), "192.0.2.3:51820");
  auto v6 = ResolveUDP("[2001:db8::7]:500");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->ip, "2001:db8::7");
  EXPECT_EQ(v6->port, 500);
  auto named = ResolveUDP("peer.example.net:http");
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().Message(), "parsing \"http\": invalid syntax");
  EXPECT_FALSE(ResolveUDP("missing.example.net:1").ok());
}

TEST(NormalizeConfigServer, Cases) {
  struct Case {
    const char* in;
    const char* want;
    const char* err;
  } cases[] = {
      {"  acme  ", "https://acme.lumarest.net", nullptr},
      {"http://10.0.0.1:8080/", "http://10.0.0.1:8080/", nullptr},
      {"https://cfg.example.org", "https://cfg.example.org", nullptr},
      {"https://", nullptr, "no hostname found in URL"},
      {"   ", nullptr, "empty server"},
      {"https://bad host", nullptr, "invalid URL format: invalid character in host name"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeConfigServer(c.in);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST_F(DialTest, NameToSubnets32) {
  Answer({{"gw.example.net", {"192.0.2.10", "2001:db8::10", "192.0.2.11"}}});
  struct Case {
    const char* in;
    Addrs want;
  } cases[] = {
      {"https://gw.example.net:8443/path", {"192.0.2.10/32", "192.0.2.11/32"}},
      {"192.0.2.44", {"192.0.2.44/32"}},
      {"10.0.0.0/24", {"10.0.0.0/24"}},
      {"2001:db8::1", {}},
  };
  for (const auto& c : cases) {
    auto got = NameToSubnets32(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_EQ(NameToSubnets32("  ").error().Message(), "empty name");
  EXPECT_FALSE(NameToSubnets32("unknown.example.net").ok());
  EXPECT_TRUE(RememberedHost("gw.example.net").empty());  // no host cache here
}

TEST(ServerUrlPolicy, PlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://cfg.example.net", true}, {"http://127.0.0.1:8080", true}, {"http://localhost:1", true},
      {"http://[::1]:80/x", true},       {"http://cfg.example.net", false}, {"http://10.0.0.1", false},
      {"ftp://127.0.0.1", false},        {"cfg.example.net", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckSecureServerUrl(c.url).ok(), c.ok) << c.url;
}

TEST(SplitUrl, Parts) {
  auto u = SplitUrl("https://[2001:db8::1]:8443/api/x?y=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->host, "2001:db8::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->target, "/api/x?y=1");
  auto d = SplitUrl("http://a.example");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->port, "80");
  EXPECT_EQ(d->target, "/");
}

}  // namespace
}  // namespace lumarest::netwk
