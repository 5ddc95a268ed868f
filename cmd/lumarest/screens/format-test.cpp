#include "cmd/lumarest/screens/format.h"

#include <gtest/gtest.h>

namespace lumarest::screens {
namespace {

TEST(CountIEC, PicksTheUnitOnTheIntegerQuotient) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {{0, "0B"},          {512, "512B"},          {1023, "1023B"},           {1024, "1.0K"},
               {1536, "1.5K"},     {1048575, "1024.0K"},   {1048576, "1.0M"},         {5LL << 30, "5.0G"},
               {1LL << 60, "1.0E"}};
  for (const auto& c : cases) EXPECT_EQ(CountIEC(c.n), c.want) << c.n;
}

TEST(ResolveProxyEndpoint, ReplacesLoopbackEndpointsFromTheProxyMap) {
  std::map<std::string, std::string> m = {{"40001", "203.0.113.7:51820"}, {"40002", "peer.example:51820"}};
  SetResolver([](const std::string& host) {
    return host == "peer.example" ? std::vector<std::string>{"198.51.100.9"} : std::vector<std::string>{};
  });
  EXPECT_EQ(ResolveProxyEndpoint("127.0.0.1:40001", m), "203.0.113.7:51820");
  EXPECT_EQ(ResolveProxyEndpoint("127.0.0.1:40009", m), "127.0.0.1:40009");
  EXPECT_EQ(ResolveProxyEndpoint("127.0.0.1:40002", m), "198.51.100.9:51820");
  // Not loopback: untouched, even when it names a host.
  EXPECT_EQ(ResolveProxyEndpoint("192.0.2.1:51820", m), "192.0.2.1:51820");
  EXPECT_EQ(ResolveProxyEndpoint("<nil>", m), "<nil>");
  SetResolver(nullptr);
}

TEST(GetIfIP, FirstIPv4OrMappedAddressOfTheNamedInterface) {
  std::vector<std::uint8_t> v6(16, 0);
  v6[0] = 0xfe;
  v6[1] = 0x80;
  std::vector<std::uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10, mapped[13] = 1, mapped[14] = 2, mapped[15] = 3;
  SetInterfaceLister([&] {
    return common::Result<std::vector<HostInterface>>(std::vector<HostInterface>{
        {"only6", {v6}}, {"lwg0", {v6, {100, 64, 0, 5}, {100, 64, 0, 6}}}, {"m", {v6, mapped}}});
  });
  EXPECT_EQ(*GetIfIP("lwg0"), "100.64.0.5");
  EXPECT_EQ(*GetIfIP("only6"), "");
  EXPECT_EQ(*GetIfIP("m"), "10.1.2.3");
  EXPECT_EQ(*GetIfIP("none"), "");
  models::Config cfg;
  EXPECT_EQ(SelfSecureIP("lwg0", cfg), "100.64.0.5");
  cfg.Wireguard.Self = models::Self{};
  cfg.Wireguard.Self->SecureIP = "100.64.9.9";
  EXPECT_EQ(SelfSecureIP("lwg0", cfg), "100.64.9.9");
  SetInterfaceLister([] { return common::Result<std::vector<HostInterface>>(common::Error("no adapters")); });
  EXPECT_FALSE(GetIfIP("lwg0").ok());
  SetInterfaceLister(nullptr);
}

TEST(GetIfIP, DefaultListerReadsTheHost) {
  SetInterfaceLister(nullptr);
  // Every host has a loopback interface with 127.0.0.1; its name differs between systems.
  bool found = false;
  for (const char* name : {"lo", "Loopback Pseudo-Interface 1", "Software Loopback Interface 1"}) {
    auto ip = GetIfIP(name);
    found = found || (ip.ok() && *ip == "127.0.0.1");
  }
  EXPECT_TRUE(found);
}

TEST(SelfEndpointAndProxy, ProxiedPeersShowTheProxyPort) {
  auto plain = SelfEndpointAndProxy(40000, 51820, {"192.0.2.1:51820"});
  EXPECT_EQ(plain.endpoint, "0.0.0.0:51820");
  EXPECT_EQ(plain.proxy, "");
  auto proxied = SelfEndpointAndProxy(40000, 51820, {"192.0.2.1:51820", "127.0.0.1:40001"});
  EXPECT_EQ(proxied.endpoint, "0.0.0.0:40000");
  EXPECT_EQ(proxied.proxy, "lo:51820");
  auto noPort = SelfEndpointAndProxy(0, 51820, {"127.0.0.1:40001"});
  EXPECT_EQ(noPort.endpoint, "0.0.0.0:51820");
  EXPECT_EQ(noPort.proxy, "lo:51820");
}

}  // namespace
}  // namespace lumarest::screens
