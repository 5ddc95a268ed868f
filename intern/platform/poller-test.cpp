#include "intern/platform/poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace lumarest::platform {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<UdpSocket> Open(const std::string& at = "127.0.0.1:0") {
  auto s = UdpSocket::Listen(at);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
  return s.ok() ? *s : nullptr;
}

void Send(UdpSocket& from, const UdpSocket& to, std::uint8_t b) {
  ASSERT_TRUE(from.SendTo(&b, 1, UdpAddr::Loopback(to.LocalAddr().port)).ok());
}

// The tags reported before the deadline, collected over as many waits as it takes.
std::set<std::uint64_t> WaitFor(UdpPoller& p, std::size_t want, std::chrono::milliseconds limit = 5s) {
  std::set<std::uint64_t> seen;
  auto end = std::chrono::steady_clock::now() + limit;
  std::uint64_t tags[64];
  while (seen.size() < want && std::chrono::steady_clock::now() < end) {
    auto r = p.Wait(tags, 64, 100ms);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) break;
    seen.insert(tags, tags + *r);
  }
  return seen;
}

TEST(UdpPollerTest, ReportsReadySocketsByTagUntilDrained) {
  auto p = UdpPoller::New();
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto sender = Open();
  std::vector<std::shared_ptr<UdpSocket>> socks;
  for (int i = 0; i < 200; ++i) {
    socks.push_back(Open());
    ASSERT_TRUE((*p)->Add(socks.back(), static_cast<std::uint64_t>(100 + i)).ok());
  }
  // A socket added twice is refused; the reserved tag too.
  EXPECT_FALSE((*p)->Add(socks[0], 7).ok());
  auto other = Open();
  EXPECT_FALSE((*p)->Add(other, ~0ull).ok());

  for (int i = 0; i < 200; i += 2) Send(*sender, *socks[static_cast<std::size_t>(i)], 1);
  auto seen = WaitFor(**p, 100);
  std::set<std::uint64_t> want;
  for (int i = 0; i < 200; i += 2) want.insert(static_cast<std::uint64_t>(100 + i));
  EXPECT_EQ(seen, want);

  // Nothing read: still ready. Once drained: quiet, and the read says so without waiting.
  EXPECT_EQ(WaitFor(**p, 100).size(), 100u);
  std::uint8_t buf[8];
  for (int i = 0; i < 200; i += 2) {
    UdpMessage m[4];
    for (auto& x : m) x = UdpMessage{buf, sizeof buf, 0, {}};
    auto r = socks[static_cast<std::size_t>(i)]->TryRecvBatch(m, 4);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1);
    EXPECT_EQ(m[0].len, 1u);
    EXPECT_EQ(m[0].addr.port, sender->LocalAddr().port);
    r = socks[static_cast<std::size_t>(i)]->TryRecvBatch(m, 4);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0);
  }
  std::uint64_t tags[8];
  auto r = (*p)->Wait(tags, 8, 50ms);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
  for (auto& s : socks) (*p)->Remove(s);
}

TEST(UdpPollerTest, WakeEndsAWaitWithoutLimit) {
  auto p = UdpPoller::New();
  ASSERT_TRUE(p.ok());
  auto s = Open();
  ASSERT_TRUE((*p)->Add(s, 1).ok());
  std::jthread waker([&] {
    std::this_thread::sleep_for(20ms);
    (*p)->Wake();
  });
  std::uint64_t tags[4];
  auto r = (*p)->Wait(tags, 4, -1ms);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
  (*p)->Remove(s);
}

TEST(UdpPollerTest, RemovedSocketsAreNotReportedAndLetGoOfTheirPort) {
  auto p = UdpPoller::New();
  ASSERT_TRUE(p.ok());
  auto sender = Open();
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE((*p)->Add(a, 1).ok());
  ASSERT_TRUE((*p)->Add(b, 2).ok());
  EXPECT_TRUE(WaitFor(**p, 1, 50ms).empty());
  (*p)->Remove(a);
  Send(*sender, *a, 1);
  Send(*sender, *b, 2);
  EXPECT_EQ(WaitFor(**p, 2, 300ms), std::set<std::uint64_t>{2});

  // Closed after removal: once the poller has waited again, the port is free for a new socket.
  const std::string at = b->LocalAddr().String();
  (*p)->Remove(b);
  b->Close();
  b.reset();
  std::uint64_t tags[4];
  ASSERT_TRUE((*p)->Wait(tags, 4, 0ms).ok());
  auto again = UdpSocket::Listen(at);
  EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error().Message());

  // A closed socket is refused.
  a->Close();
  auto st = (*p)->Add(a, 3);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(common::ErrorKind::kClosed));
}

// Removed and closed after the last wait, with no wait to follow (the loop has ended): the port
// is free at once.
TEST(UdpPollerTest, RemovedAfterTheLastWaitLetsGoOfThePortWithoutAnotherWait) {
  auto p = UdpPoller::New();
  ASSERT_TRUE(p.ok());
  auto s = Open();
  ASSERT_TRUE((*p)->Add(s, 1).ok());
  EXPECT_TRUE(WaitFor(**p, 1, 50ms).empty());
  const std::string at = s->LocalAddr().String();
  (*p)->Remove(s);
  s->Close();
  s.reset();
  auto again = UdpSocket::Listen(at);
  EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error().Message());
}

// A report can be stale by the time the socket is read (another reader took the datagram): the
// read finds nothing and returns at once instead of waiting for the next datagram.
TEST(UdpPollerTest, AStaleReportReadsAsNothingWithoutBlocking) {
  auto p = UdpPoller::New();
  ASSERT_TRUE(p.ok());
  auto sender = Open();
  auto s = Open();
  ASSERT_TRUE((*p)->Add(s, 1).ok());
  Send(*sender, *s, 7);
  ASSERT_EQ(WaitFor(**p, 1), std::set<std::uint64_t>{1});
  std::uint8_t buf[4];
  UdpAddr from;
  ASSERT_TRUE(s->RecvFrom(buf, sizeof buf, from).ok());
  std::promise<common::Result<int>> done;
  auto result = done.get_future();
  std::jthread reader([&] {
    UdpMessage m{buf, sizeof buf, 0, {}};
    done.set_value(s->TryRecvBatch(&m, 1));
  });
  const bool returned = result.wait_for(2s) == std::future_status::ready;
  if (!returned) s->Close();  // frees the reader, so that the failure does not hang the run
  ASSERT_TRUE(returned) << "the read blocked";
  auto r = result.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
  (*p)->Remove(s);
}

// A socket closed while watched is reported, and its read says closed, so its owner learns of it.
TEST(UdpPollerTest, ClosedWhileWatchedReadsAsClosed) {
  auto p = UdpPoller::New();
  ASSERT_TRUE(p.ok());
  auto s = Open();
  ASSERT_TRUE((*p)->Add(s, 9).ok());
  s->Close();
  (*p)->Wake();
  std::uint8_t buf[4];
  UdpMessage m{buf, sizeof buf, 0, {}};
  auto r = s->TryRecvBatch(&m, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(common::ErrorKind::kClosed));
  (*p)->Remove(s);
}

}  // namespace
}  // namespace lumarest::platform
