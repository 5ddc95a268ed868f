#include "intern/wireguard/dns-publish.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace lumarest::wireguard {
namespace {

using namespace std::chrono_literals;

// The NS answer for "example.net" naming the hosts, each name after the first compressed against
// the question.
std::vector<std::uint8_t> NSAnswer(std::uint16_t id, const std::vector<std::string>& labels, std::uint8_t rcode = 0) {
  std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x81, rcode, 0, 1,
                                 0, static_cast<std::uint8_t>(labels.size()), 0, 0, 0, 0};
  const std::vector<std::uint8_t> q = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'n', 'e', 't', 0};
  m.insert(m.end(), q.begin(), q.end());
  m.insert(m.end(), {0, 2, 0, 1});
  for (const auto& l : labels) {
    m.insert(m.end(), {0xC0, 12, 0, 2, 0, 1, 0, 0, 0, 60});
    std::vector<std::uint8_t> rd = {static_cast<std::uint8_t>(l.size())};
    rd.insert(rd.end(), l.begin(), l.end());
    rd.insert(rd.end(), {0xC0, 12});
    m.push_back(0);
    m.push_back(static_cast<std::uint8_t>(rd.size()));
    m.insert(m.end(), rd.begin(), rd.end());
  }
  return m;
}

TEST(NSRecordsTest, QueryAndAnswer) {
  auto q = EncodeNSQuery(0x1234, "example.net.");
  ASSERT_TRUE(q.ok());
  const std::vector<std::uint8_t> want = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p',
                                          'l', 'e', 3, 'n', 'e', 't', 0, 0, 2, 0, 1};
  EXPECT_EQ(*q, want);
  EXPECT_FALSE(EncodeNSQuery(1, "").ok());
  EXPECT_FALSE(EncodeNSQuery(1, "a..b").ok());

  auto a = NSAnswer(7, {"ns1", "ns2"});
  auto got = DecodeNSResponse(7, a.data(), a.size());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"ns1.example.net", "ns2.example.net"}));

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    common::ErrorKind kind;
  } cases[] = {
      {"another id", [](auto& m) { m[1] = 8; }, common::ErrorKind::kInvalid},
      {"a question, not an answer", [](auto& m) { m[2] = 0x01; }, common::ErrorKind::kInvalid},
      {"truncated flag", [](auto& m) { m[2] |= 0x02; }, common::ErrorKind::kInvalid},
      {"name error", [](auto& m) { m[3] = 3; }, common::ErrorKind::kNotExist},
      {"server failure", [](auto& m) { m[3] = 2; }, common::ErrorKind::kOther},
      {"cut short", [](auto& m) { m.resize(m.size() - 3); }, common::ErrorKind::kInvalid},
      {"a pointer to itself", [](auto& m) { m[m.size() - 1] = static_cast<std::uint8_t>(m.size() - 2); },
       common::ErrorKind::kInvalid},
      {"a pointer forward", [](auto& m) { m[m.size() - 1] = 0xff; }, common::ErrorKind::kInvalid},
      {"record data longer than the message", [](auto& m) { m[29 + 10] = 0xff; }, common::ErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    auto m = a;
    c.spoil(m);
    auto r = DecodeNSResponse(7, m.data(), m.size());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(c.kind)) << c.name << ": " << r.error().Message();
  }
  EXPECT_FALSE(DecodeNSResponse(7, nullptr, 0).ok());
}

// A clock whose sleeps pass at once, counted.
class JumpClock : public common::Clock {
 public:
  common::TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(common::TimePoint deadline, std::stop_token) override {
    std::lock_guard lock(mu_);
    if (deadline > now_) now_ = deadline;
    ++sleeps;
    return true;
  }
  TimerId AfterFunc(common::Duration, std::function<void()>) override { return 0; }
  bool Cancel(TimerId) override { return false; }
  int sleeps = 0;

 private:
  mutable std::mutex mu_;
  common::TimePoint now_{std::chrono::seconds(1'700'000'000)};
};

class DnsPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DnsPublishDeps d;
    d.LookupNS = [this](const std::string& zone, std::chrono::milliseconds limit)
        -> common::Result<std::vector<std::string>> {
      zones.push_back(zone);
      EXPECT_EQ(limit, 3s);
      if (nsFails) return common::Error("i/o timeout", common::ErrorKind::kTimeout);
      return std::vector<std::string>{"ns1.zone.test.", "ns2.zone.test."};
    };
    d.ServerAddress = [](const std::string& host) -> common::Result<std::string> {
      if (host == "ns1.zone.test") return std::string("192.0.2.1");
      if (host == "ns2.zone.test") return std::string("192.0.2.2");
      return common::Error("no such host", common::ErrorKind::kNotExist);
    };
    d.QueryA = [this](const std::string& server, const std::string& name, std::chrono::milliseconds limit)
        -> common::Result<std::vector<std::string>> {
      EXPECT_EQ(limit, 2s);
      ++asked[server];
      auto answer = answers(server, asked[server]);
      if (answer == "missing") return common::Error("no such host", common::ErrorKind::kNotExist);
      if (answer == "fail") return common::Error("i/o timeout", common::ErrorKind::kTimeout);
      EXPECT_EQ(name, "dev-7.node.acct.zone.test");
      return std::vector<std::string>{answer};
    };
    d.Clock = clock;
    SetDnsPublishDepsForTest(d);
  }
  void TearDown() override { SetDnsPublishDepsForTest({}); }

  bool Wait(std::chrono::milliseconds longest = 10s) {
    return WaitDNSPublished("dev-7.node.acct.zone.test", "10.77.0.9", longest, [this] { ++pending; });
  }

  std::shared_ptr<JumpClock> clock = std::make_shared<JumpClock>();
  std::vector<std::string> zones;
  std::map<std::string, int> asked;
  std::function<std::string(const std::string& server, int nth)> answers;
  bool nsFails = false;
  int pending = 0;
};

TEST_F(DnsPublishTest, PollsUntilEveryServerAnswersTheAddress) {
  // ns2 learns the name on its third query.
  answers = [](const std::string& server, int nth) {
    return server == "192.0.2.2:53" && nth < 3 ? std::string("missing") : std::string("10.77.0.9");
  };
  EXPECT_TRUE(Wait());
  EXPECT_EQ(zones, std::vector<std::string>{"zone.test"});
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(clock->sleeps, 2);
  EXPECT_EQ(asked["192.0.2.2:53"], 3);
}

TEST_F(DnsPublishTest, GivesUp) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&, int)> answers;
    bool nsFails;
    int wantPending;
    int wantSleepsAtLeast;
  } cases[] = {
      {"a server failure on the first attempt", [](auto&, int) { return std::string("fail"); }, false, 0, 0},
      {"no name servers", [](auto&, int) { return std::string("10.77.0.9"); }, true, 0, 0},
      {"never published in time", [](auto&, int) { return std::string("missing"); }, false, 1, 20},
      {"another address for good", [](auto&, int) { return std::string("10.77.0.10"); }, false, 1, 20},
  };
  for (const auto& c : cases) {
    answers = c.answers;
    nsFails = c.nsFails;
    pending = 0;
    clock->sleeps = 0;
    EXPECT_FALSE(Wait()) << c.name;
    EXPECT_EQ(pending, c.wantPending) << c.name;
    EXPECT_GE(clock->sleeps, c.wantSleepsAtLeast) << c.name;
    EXPECT_LE(clock->sleeps, 21) << c.name;
  }
}

TEST_F(DnsPublishTest, ANameWithoutAZoneIsFalseAtOnce) {
  EXPECT_FALSE(WaitDNSPublished("node.acct.zone.test", "10.77.0.9", 10s, [this] { ++pending; }));
  EXPECT_TRUE(zones.empty());
  EXPECT_EQ(pending, 0);
}

TEST_F(DnsPublishTest, WalkStopsAtTheFirstMiss) {
  answers = [](const std::string& server, int) {
    return server == "192.0.2.1:53" ? std::string("missing") : std::string("10.77.0.9");
  };
  auto r = allServersAnswer({"ns1.zone.test.", "ns2.zone.test."}, "dev-7.node.acct.zone.test", "10.77.0.9");
  EXPECT_FALSE(r.allAnswered);
  EXPECT_TRUE(r.retry);
  EXPECT_EQ(asked.count("192.0.2.2:53"), 0u);
  r = allServersAnswer({"ns3.zone.test"}, "dev-7.node.acct.zone.test", "10.77.0.9");
  EXPECT_FALSE(r.allAnswered);
  EXPECT_FALSE(r.retry);
}

}  // namespace
}  // namespace lumarest::wireguard
