#include "intern/platform/dns-servers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

namespace lumarest::platform {
namespace {

TEST(DnsServers, ResolvConfNameserverLines) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"nameserver 192.168.1.1\n", {0xC0A80101}},
      {"# home\n  nameserver\t10.0.0.53  # the router\r\nsearch lan\nnameserver 1.1.1.1", {0x0A000035, 0x01010101}},
      {"nameserver 10.0.0.1\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n", {0x0A000001, 0x0A000002}},
      // IPv6, names, bad quads, a missing blank, a commented-out line and a longer keyword are not servers.
      {"nameserver ::1\nnameserver fe80::1%eth0\nnameserver dns.lan\nnameserver 1.2.3.256\nnameserver 1.2.3\n"
       "nameserver 01.2.3.4\nnameserver1.2.3.4\n#nameserver 5.6.7.8\nnameservers 5.6.7.8\nnameserver 9.9.9.9x\n",
       {}},
      {"options timeout:1 attempts:1\nnameserver 127.0.0.53\n", {0x7F000035}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseResolvConf(c.text), c.want) << c.text;

  std::string many;
  for (int i = 1; i <= 20; ++i) many += "nameserver 10.0.0." + std::to_string(i) + "\n";
  const auto capped = ParseResolvConf(many);
  ASSERT_EQ(capped.size(), kMaxDnsServers);
  EXPECT_EQ(capped.back(), 0x0A000000u + kMaxDnsServers);
}

TEST(DnsServers, SmallFilesAreReadWholeOrRefused) {
  const auto dir = std::filesystem::temp_directory_path() / ("lumarest-dns-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "hosts").string();
  std::ofstream(path, std::ios::binary) << std::string(5000, 'x');
  auto whole = ReadSmallFile(path, 5000);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(whole->size(), 5000u);
  auto over = ReadSmallFile(path, 4999);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(common::ErrorKind::kInvalid));
  EXPECT_TRUE(ReadSmallFile((dir / "missing").string(), 100).error().Is(common::ErrorKind::kNotExist));
  std::filesystem::remove_all(dir);
}

TEST(DnsServers, SystemListIsAFewDistinctIPv4Servers) {
  auto servers = SystemDnsServers4();
  if (!servers.ok()) GTEST_SKIP() << "no resolver configuration here: " << servers.error().Message();
  EXPECT_LE(servers->size(), kMaxDnsServers);
  EXPECT_EQ(std::set<std::uint32_t>(servers->begin(), servers->end()).size(), servers->size());
  for (auto ip : *servers) EXPECT_NE(ip, 0u);
}

}  // namespace
}  // namespace lumarest::platform
