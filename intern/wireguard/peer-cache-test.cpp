#include "intern/wireguard/peer-cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "intern/wireguard/device-ops.h"
#include "intern/wireguard/fake-device-test.h"

namespace lumarest::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevices;

Key Fill(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

class PeerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetWgPeerCacheForTest();
    clock_ = std::make_shared<common::ManualClock>();
    SetClockForTest(clock_);
    fake_.Install();
    auto& d = fake_.Add("lwg0");
    d.Peers.push_back(DevicePeer{.PublicKey = Fill(1), .LastHandshakeTime = clock_->Now() - 3s});
  }
  void TearDown() override {
    FakeDevices::Uninstall();
    SetClockForTest(nullptr);
    ResetWgPeerCacheForTest();
  }
  std::shared_ptr<common::ManualClock> clock_;
  FakeDevices fake_;
};

TEST_F(PeerCacheTest, LookupsWithin100msShareOneDeviceRead) {
  auto& m = GetWgPeerCacheManager();
  const int afterFirst = fake_.reads;
  EXPECT_EQ(afterFirst, 1);
  clock_->Advance(50ms);
  ASSERT_TRUE(m.GetWgPeerCached(KeyString(Fill(1))).ok());
  EXPECT_EQ(fake_.reads, afterFirst);
  clock_->Advance(50ms);
  ASSERT_TRUE(m.GetWgPeerCached(KeyString(Fill(1))).ok());
  EXPECT_EQ(fake_.reads, afterFirst) << "100 ms is still fresh";
  clock_->Advance(50ms);
  ASSERT_TRUE(m.GetWgPeerCached(KeyString(Fill(1))).ok());
  EXPECT_EQ(fake_.reads, afterFirst + 1);
  // The component-level functions refresh on every call.
  (void)GetWgPeersCache();
  EXPECT_GE(fake_.reads, afterFirst + 2);
}

TEST_F(PeerCacheTest, AnswersFromTheLastReadAfterTheTunnelStopsAndKeepsDepartedPeers) {
  auto& m = GetWgPeerCacheManager();
  const auto hs = clock_->Now() - 3s;
  fake_.devices["lwg0"].Peers.clear();
  clock_->Advance(1s);
  m.EnsureFreshCache();
  EXPECT_EQ(m.GetAllWgPeers().size(), 1u) << "a peer that left the device stays";
  fake_.Remove("lwg0");
  clock_->Advance(1s);
  auto p = m.GetWgPeerCached(KeyString(Fill(1)));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->LastHandshakeTime, hs);
  EXPECT_EQ(m.GetWgPeerCached(KeyString(Fill(2))).error().Message(), "peer not found");
  EXPECT_EQ(GetWgPeerLastHandshake(KeyString(Fill(2))), common::TimePoint{});
  EXPECT_FALSE(m.Update().ok());
}

TEST_F(PeerCacheTest, LiveLookupSeesNewPeersBeforeTheCacheDoes) {
  auto& m = GetWgPeerCacheManager();
  fake_.devices["lwg0"].Peers.push_back(DevicePeer{.PublicKey = Fill(2)});
  EXPECT_TRUE(m.GetWgPeer(KeyString(Fill(2))).ok());
  EXPECT_FALSE(m.GetWgPeerCached(KeyString(Fill(2))).ok());
  clock_->Advance(101ms);
  EXPECT_TRUE(m.GetWgPeerCached(KeyString(Fill(2))).ok());
}

TEST_F(PeerCacheTest, FirstUseFromManyThreadsMakesOneInstance) {
  std::vector<WgPeersCacheManager*> seen(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = &GetWgPeerCacheManager(); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->GetAllWgPeers().size(), 1u);
}

}  // namespace
}  // namespace lumarest::wireguard
