#include "intern/discovery/onvif.h"

#include <gtest/gtest.h>

#include <thread>

#include "intern/discovery/parse.h"

namespace lumarest::discovery {
namespace {

using namespace std::chrono_literals;

std::string Reply(const std::string& relatesTo, const std::string& host) {
  return "<e:Envelope xmlns:e=\"x\" xmlns:a=\"y\" xmlns:d=\"z\"><e:Header><a:RelatesTo>" + relatesTo +
         "</a:RelatesTo></e:Header><e:Body><d:ProbeMatches><d:ProbeMatch><d:XAddrs>http://" + host +
         "/onvif/device_service</d:XAddrs></d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>";
}

TEST(Onvif, HostsOfRepliesToThisProbeOnly) {
  auto cam = platform::UdpSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(cam.ok());
  ASSERT_TRUE((*cam)->SetReadTimeout(10s).ok());
  std::string seen;
  std::jthread serve([&] {
    std::vector<std::uint8_t> buf(4096);
    platform::UdpAddr from;
    auto n = (*cam)->RecvFrom(buf.data(), buf.size(), from);
    if (!n.ok()) return;
    seen.assign(reinterpret_cast<const char*>(buf.data()), *n);
    const auto at = seen.find("<a:MessageID>") + 13;
    const std::string id = seen.substr(at, seen.find('<', at) - at);
    for (const auto& r : {Reply("urn:uuid:someone-else", "192.168.1.99"), Reply(id, "192.168.1.64"),
                          Reply(id, "192.168.1.64"), std::string("<broken"), Reply(id, "192.168.1.65:8080")})
      (void)(*cam)->SendTo(reinterpret_cast<const std::uint8_t*>(r.data()), r.size(), from);
  });
  auto hosts = DiscoverOnvif({0x7f000001u}, (*cam)->LocalAddr(), 1500ms, {});
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
  EXPECT_EQ(*hosts, (std::vector<std::string>{"192.168.1.64", "192.168.1.65"}));
  EXPECT_NE(seen.find("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), std::string::npos);
  EXPECT_TRUE(ParseProbeMatches(seen).ok());  // the probe itself is well-formed
}

TEST(Onvif, FailsWhenNoInterfaceCanSendAndStopsEarly) {
  EXPECT_FALSE(DiscoverOnvif({}, kWSDiscoveryGroup, 100ms, {}).ok());
  auto quiet = platform::UdpSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(quiet.ok());
  std::stop_source stop;
  stop.request_stop();
  const auto start = std::chrono::steady_clock::now();
  auto hosts = DiscoverOnvif({0x7f000001u}, (*quiet)->LocalAddr(), 60s, stop.get_token());
  ASSERT_TRUE(hosts.ok());
  EXPECT_TRUE(hosts->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace lumarest::discovery
