#include "cmd/lumarest/daemon/methods/methods-nat.h"

#include <gtest/gtest.h>

#include "intern/platform/packet-handle-memory.h"
#include "intern/platform/packet-handle-testing.h"

namespace lumarest::daemonmethods {
namespace {

using namespace platform::testing;
using rpcclient::Map;

std::shared_ptr<windivfw::Gateway> GatewayWithTwoFlows() {
  windivfw::Config c;
  c.PublicIP = "192.168.1.20";
  c.PrivateSubnet = "10.8.0.0/24";
  c.Mode = {true, false};
  windivfw::Deps d;
  auto src = platform::MemoryPacketSource::Make();
  d.open = src->Opener();
  d.clock = std::make_shared<common::ManualClock>();
  auto g = windivfw::Gateway::New(c, d);
  EXPECT_TRUE(g.ok());
  std::shared_ptr<windivfw::Gateway> gw = std::move(*g);
  gw->SetInterfacesForTest(5, 3, "10.8.0.5");
  auto h = src->Opener()({"true", platform::PacketLayer::kNetworkForward, 0});
  for (auto p : {Tcp(Ip("10.8.0.7"), 5000, Ip("93.184.216.34"), 443, 0x02), Udp(Ip("10.8.0.7"), 53, Ip("8.8.8.8"), 53)}) {
    auto addr = Addr(platform::PacketLayer::kNetworkForward);
    gw->HandlePacket(windivfw::Gateway::Loop::kOutbound, p, addr, **h);
  }
  EXPECT_EQ(src->TakeSent().size(), 2u);
  return gw;
}

Map Call(daemonrpc::MethodTable& t, Map args) {
  auto entry = t.Find("Daemon.GetNATStats");
  EXPECT_TRUE(entry.has_value());
  EXPECT_EQ(entry->access, daemonrpc::Access::kOpen);
  auto r = entry->handler(args, platform::PipeCaller{});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Map{};
}

TEST(NATStatsMethodTest, NoGatewayAnswersOnlyTheError) {
  daemonrpc::MethodTable t;
  RegisterNATMethods(t, [] { return std::shared_ptr<windivfw::Gateway>(); });
  EXPECT_EQ(Call(t, {{"Detailed", true}}), (Map{{"Error", std::string(kNATNotAvailable)}}));
}

TEST(NATStatsMethodTest, CountersAndOnRequestTheEntries) {
  auto gw = GatewayWithTwoFlows();
  daemonrpc::MethodTable t;
  RegisterNATMethods(t, [gw] { return gw; }, [] { return true; });
  // "Detailed" counts only as a flag.
  Map plain = Call(t, {{"Detailed", "true"}});
  EXPECT_EQ(plain, (Map{{"tcp_entries", std::int64_t(1)},
                        {"udp_entries", std::int64_t(1)},
                        {"icmp_entries", std::int64_t(0)},
                        {"total_entries", std::int64_t(2)},
                        {"snat_entries", std::int64_t(2)},
                        {"dnat_entries", std::int64_t(0)},
                        {"vdev_mappings", std::int64_t(0)},
                        {"nat_enabled", true},
                        {"Success", true}}));
  Map detailed = Call(t, {{"Detailed", true}});
  const auto* flows = rpcclient::Get<std::vector<Map>>(detailed, "tcp_udp");
  ASSERT_NE(flows, nullptr);
  ASSERT_EQ(flows->size(), 2u);
  for (const auto& f : *flows) {
    EXPECT_EQ(*rpcclient::Get<std::string>(f, "orig_src_ip"), "10.8.0.7");
    EXPECT_EQ(*rpcclient::Get<bool>(f, "vdev"), false);
    EXPECT_EQ(f.count("orig_dst_ip"), 0u);
    const auto proto = *rpcclient::Get<std::string>(f, "protocol");
    EXPECT_EQ(*rpcclient::Get<std::int64_t>(f, "orig_src_port"), proto == "TCP" ? 5000 : 53);
    EXPECT_EQ(*rpcclient::Get<std::int64_t>(f, "nat_port"), proto == "TCP" ? 40000 : 40001);
    EXPECT_EQ(*rpcclient::Get<std::int64_t>(f, "age_seconds"), 0);
  }
  EXPECT_TRUE(rpcclient::Get<std::vector<Map>>(detailed, "icmp")->empty());
  EXPECT_TRUE(rpcclient::Get<std::vector<Map>>(detailed, "vdev")->empty());
  EXPECT_EQ(*rpcclient::Get<bool>(detailed, "Success"), true);
}

// A gateway may run for access filtering alone: the flag tells whether it translates.
TEST(NATStatsMethodTest, NatEnabledFollowsTheTranslationMode) {
  auto gw = GatewayWithTwoFlows();
  for (bool translating : {true, false}) {
    daemonrpc::MethodTable t;
    RegisterNATMethods(t, [gw] { return gw; }, [translating] { return translating; });
    for (bool detailed : {false, true}) {
      Map reply = Call(t, {{"Detailed", detailed}});
      ASSERT_NE(rpcclient::Get<bool>(reply, "nat_enabled"), nullptr);
      EXPECT_EQ(*rpcclient::Get<bool>(reply, "nat_enabled"), translating) << detailed;
    }
  }
  // Not running: only the error, whatever the flag says.
  daemonrpc::MethodTable t;
  RegisterNATMethods(t, [] { return std::shared_ptr<windivfw::Gateway>(); }, [] { return true; });
  EXPECT_EQ(Call(t, {}), (Map{{"Error", std::string(kNATNotAvailable)}}));
}

TEST(NATStatsMethodTest, TheProcessGatewayIsEmptyUntilSet) {
  daemonrpc::MethodTable t;
  RegisterNATMethods(t);
  EXPECT_EQ(Call(t, {}).count("Error"), 1u);
  windivfw::SetProcessGateway(GatewayWithTwoFlows());
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(Call(t, {}), "total_entries"), 2);
  windivfw::SetProcessGateway(nullptr);
}

}  // namespace
}  // namespace lumarest::daemonmethods
