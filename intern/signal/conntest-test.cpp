#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "intern/signal/fake-env-test.h"
#include "intern/signal/signal.h"

namespace lumarest::signal {
namespace {

using namespace std::chrono_literals;
using testing::AnswerAuth;
using testing::Eventually;
using testing::FakeEnv;
using testing::Frame;
using testing::HubConn;
using testing::LogCapture;

// One agent connected to a scripted hub, with bob as its configured peer.
struct Agent {
  Agent() {
    bob = env.AddPeer("bob.a1b2", "g-bob", "100.64.0.7");
    env.cfg.Wireguard.Self = models::Self{};
    env.cfg.Wireguard.Self->PublicEndpoint = "203.0.113.5:51820";
  }
  ~Agent() { svc.Stop(); }
  void Connect() {
    auto f = std::async(std::launch::async, [&] { return svc.ConnectOnce(); });
    hub = env.dialer.Accept();
    ASSERT_NE(hub, nullptr);
    AnswerAuth(*hub);
    ASSERT_TRUE(f.get());
  }
  void FromBob(const Signal& s, const std::string& from = "bob.a1b2") {
    hub->Send(Message{.from = from, .to = "office-pc.a1b2", .payload = EncodeSignal(s)});
  }
  // The next signal the agent sent, with its receiver.
  std::pair<std::string, Signal> Next(std::chrono::milliseconds limit = 5s) {
    auto text = hub->Next(limit);
    if (!text) return {};
    auto m = Frame(text);
    auto p = DecodePayload(m.payload);
    EXPECT_TRUE(p.ok());
    return {m.to, p ? p->signal : Signal{}};
  }
  template <typename F>
  void AdvanceUntilReady(F& f) {
    for (int i = 0; i < 60 && f.wait_for(5ms) != std::future_status::ready; ++i) env.clock->Advance(1s);
  }

  FakeEnv env;
  models::Peer bob;
  SignalService svc{env.Make()};
  std::shared_ptr<HubConn> hub;
};

class ConnTestTest : public ::testing::Test {
 protected:
  LogCapture logs;
};

TEST_F(ConnTestTest, ResponderRejects) {
  struct Case {
    const char* reason;
    std::function<void(Agent&, Signal&, std::string&)> setup;
  };
  const Case cases[] = {
      {"relay host", [](Agent& a, Signal&, std::string&) { a.env.cfg.Wireguard.Self->RelayHost = true; }},
      {"unknown peer", [](Agent&, Signal&, std::string& from) { from = "nobody.a1b2"; }},
      {"GUID mismatch", [](Agent&, Signal& s, std::string&) { s.GUID = "g-mallory"; }},
      {"probe-capable", [](Agent& a, Signal&, std::string&) { a.env.cfg.Wireguard.Peers[0].Capabilities = "dns,probe"; }},
      {"cloak-incompatible",
       [](Agent& a, Signal&, std::string&) {
         a.env.cfg.Wireguard.Self->Cloak = true;
         a.env.cfg.Wireguard.Peers[0].Version = "1.2.9";
       }},
      {"relay host", [](Agent& a, Signal&, std::string&) { a.env.cfg.Wireguard.Peers[0].RelayHost = true; }},
      {"active relay", [](Agent& a, Signal&, std::string&) { a.env.states["bob.a1b2"].IsActiveRelay = true; }},
      {"backoff",
       [](Agent& a, Signal&, std::string&) {
         a.env.states["bob.a1b2"].DirectCheckNext = a.env.clock->Now() + 10min;
         a.env.states["bob.a1b2"].DirectCheckFailed = 2;
       }},
      {"failed to configure", [](Agent& a, Signal&, std::string&) { a.env.failAllowed = true; }},
      {"no probe support", [](Agent&, Signal& s, std::string&) { s.TestType = "probe"; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reason);
    Agent a;
    Signal req{.Type = "request", .TestType = "direct", .GUID = "g-bob", .Endpoint = "198.51.100.9:51820"};
    std::string from = "bob.a1b2";
    tc.setup(a, req, from);
    a.Connect();
    a.FromBob(req, from);
    auto [to, got] = a.Next();
    EXPECT_EQ(to, from);
    EXPECT_EQ(got.Type, "reject");
    EXPECT_EQ(got.Reason, tc.reason);
    EXPECT_EQ(got.TestType, req.TestType);
    EXPECT_EQ(got.GUID, "guid-self");
    EXPECT_EQ(got.Endpoint, "203.0.113.5:51820");
    EXPECT_FALSE(a.env.testModes->IsInTestMode(from));
  }
}

TEST_F(ConnTestTest, RelayedRequestsAreLoggedOnceAMinutePerSender) {
  Agent a;
  a.Connect();
  const Signal req{.Type = "request", .TestType = "direct", .GUID = "g-x", .Endpoint = "198.51.100.9:51820"};
  auto count = [&](const std::string& part) {
    int n = 0;
    for (const auto& l : logs.Lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 50; ++i) {
    a.FromBob(req, "nobody.a1b2");
    // Each is still answered.
    auto [to, got] = a.Next();
    ASSERT_EQ(got.Reason, "unknown peer");
  }
  EXPECT_EQ(count("ConnTest reject nobody.a1b2: unknown peer"), 1);
  EXPECT_EQ(count("Received: type= from=nobody.a1b2"), 1);
  // Another sender has its own allowance.
  a.FromBob(req, "other.a1b2");
  (void)a.Next();
  EXPECT_EQ(count("ConnTest reject other.a1b2: unknown peer"), 1);
  // A minute on, in steps that let the keep-alive pings go out.
  for (int i = 0; i < 13; ++i) {
    a.env.clock->Advance(5s);
    std::this_thread::sleep_for(10ms);
  }
  a.FromBob(req, "nobody.a1b2");
  (void)a.Next();
  EXPECT_EQ(count("ConnTest reject nobody.a1b2: unknown peer"), 2);
  EXPECT_TRUE(logs.Has("ConnTest request from nobody.a1b2 (testType=direct, listenPort=0) (49 similar lines held back)"));
}

TEST_F(ConnTestTest, AcceptOpensATenSecondTestMode) {
  Agent a;
  a.env.cfg.Wireguard.Peers[0].VirtualDevices = {models::PeerVDev{.SecureIP = "100.64.1.1"},
                                                 models::PeerVDev{.SecureIP = "100.64.1.2"}};
  std::vector<std::string> pinged;
  std::mutex mu;
  a.svc.SetHooks(Hooks{.TunnelPingHook = [&](const std::string& ip) {
    std::lock_guard lock(mu);
    pinged.push_back(ip);
  }});
  a.Connect();
  a.FromBob(Signal{.Type = "request", .TestType = "direct", .GUID = "g-bob", .Endpoint = "198.51.100.9:51820",
                   .VDevIPs = "100.64.1.1,100.64.1.2"});
  auto [to, got] = a.Next();
  EXPECT_EQ(got.Type, "accept");
  EXPECT_EQ(got.Reason, "");
  auto mode = a.env.testModes->GetTestMode("bob.a1b2");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->ExpiresAt, a.env.clock->Now() + 10s);
  EXPECT_EQ(mode->RequestedBy, "g-bob");
  const auto calls = a.env.Allowed();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].nets, (std::vector<std::string>{"100.64.0.7/32", "100.64.1.1/32", "100.64.1.2/32"}));
  EXPECT_EQ(a.env.cfg.Wireguard.Peers[0].Endpoint, "198.51.100.9:51820");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return pinged.size() == 1;
  }));

  // Asked again: accepted, not extended, no second ping.
  a.env.clock->Advance(4s);
  a.FromBob(Signal{.Type = "request", .TestType = "direct", .GUID = "g-bob"});
  EXPECT_EQ(a.Next().second.Type, "accept");
  EXPECT_EQ(a.env.testModes->GetTestMode("bob.a1b2")->ExpiresAt, mode->ExpiresAt);
  std::this_thread::sleep_for(10ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(pinged.size(), 1u);
}

// A request may open the tunnel to the sender's own addresses only: its virtual devices as the
// configuration lists them, never a network or another peer's address.
TEST_F(ConnTestTest, RequestedDeviceAddressesAreLimitedToTheSendersOwnDevices) {
  struct Case {
    const char* vdevIPs;
    std::vector<std::string> want;
    int dropped;
  };
  const Case cases[] = {
      {"0.0.0.0/0,100.64.0.9,100.64.1.1", {"100.64.0.7/32", "100.64.1.1/32"}, 2},
      {"100.64.1.0/24", {"100.64.0.7/32"}, 1},
      {"100.64.1.1/32, 100.64.1.2", {"100.64.0.7/32", "100.64.1.1/32"}, 1},
      {"10.0.0.0/8,::/0,word", {"100.64.0.7/32"}, 3},
      {"", {"100.64.0.7/32"}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.vdevIPs);
    const auto before = logs.Lines().size();
    Agent a;
    a.env.AddPeer("carol.a1b2", "g-carol", "100.64.0.9");
    a.env.cfg.Wireguard.Peers[0].VirtualDevices = {models::PeerVDev{.SecureIP = "100.64.1.1"}};
    a.Connect();
    a.FromBob(Signal{.Type = "request", .TestType = "direct", .GUID = "g-bob", .VDevIPs = tc.vdevIPs});
    EXPECT_EQ(a.Next().second.Type, "accept");
    const auto calls = a.env.Allowed();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].publicKey, "key-bob.a1b2");
    EXPECT_EQ(calls[0].nets, tc.want);
    int warned = 0;
    const auto lines = logs.Lines();
    for (auto i = before; i < lines.size(); ++i)
      if (lines[i].find("not one of its virtual devices") != std::string::npos) ++warned;
    EXPECT_EQ(warned, tc.dropped);
  }
}

// A peer's endpoint goes to WireGuard as it stands: only an address and a port in range.
TEST_F(ConnTestTest, EndpointsFromAPeerAreCheckedBeforeUse) {
  struct Case {
    std::string endpoint;
    std::int64_t listenPort;
    const char* want;  // the stored endpoint; empty: refused, unchanged
  };
  const Case cases[] = {
      {"198.51.100.9:51820", 0, "198.51.100.9:51820"},
      {"[2001:db8::9]:51820", 0, "[2001:db8::9]:51820"},
      {"", 40000, "192.0.2.1:40000"},
      {"", 65535, "192.0.2.1:65535"},
      {"198.51.100.9", 0, ""},
      {"198.51.100.9:0", 0, ""},
      {"198.51.100.9:65536", 0, ""},
      {"198.51.100.9:+80", 0, ""},
      {":51820", 0, ""},
      {"peer.example.net:51820", 0, ""},
      {"2001:db8::9:51820", 0, ""},
      {"198.51.100.9:51820\nallowed_ip=0.0.0.0/0", 0, ""},
      {"", 65536, ""},
      {"", -1, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.endpoint + " / " + std::to_string(tc.listenPort));
    const auto before = logs.Lines().size();
    Agent a;
    a.env.cfg.Wireguard.Peers[0].Endpoint = "192.0.2.1:51820";
    a.Connect();
    Signal req{.Type = "request", .TestType = "direct", .GUID = "g-bob", .ListenPort = tc.listenPort,
               .Endpoint = tc.endpoint};
    a.FromBob(req);
    EXPECT_EQ(a.Next().second.Type, "accept");
    EXPECT_EQ(a.env.cfg.Wireguard.Peers[0].Endpoint, *tc.want ? tc.want : "192.0.2.1:51820");
    std::lock_guard lock(a.env.mu);
    EXPECT_EQ(a.env.applied.size(), *tc.want ? 1u : 0u);
    bool warned = false;
    const auto lines = logs.Lines();
    for (auto i = before; i < lines.size(); ++i)
      warned |= lines[i].find("[W]") != std::string::npos && lines[i].find("Refused") != std::string::npos &&
                std::count(lines[i].begin(), lines[i].end(), '\n') <= 1;  // a peer's text stays on one line
    EXPECT_EQ(warned, !*tc.want);
  }
}

TEST_F(ConnTestTest, AFailedWireGuardUpdateIsLogged) {
  Agent a;
  a.env.failApply = true;
  a.Connect();
  a.FromBob(Signal{.Type = "request", .TestType = "direct", .GUID = "g-bob", .Endpoint = "198.51.100.9:51820"});
  EXPECT_EQ(a.Next().second.Type, "accept");
  EXPECT_TRUE(logs.Has("Failed to update WireGuard peer bob.a1b2: device refused the peer"));
}

TEST_F(ConnTestTest, CoordinatedProbeCooldown) {
  Agent a;
  std::atomic<int> probes{0};
  a.svc.SetHooks(Hooks{.ProbePeerHook = [&](const models::Peer&) { ++probes; }});
  a.env.cfg.Wireguard.Peers[0].RelayHost = true;  // does not matter to a probe
  a.env.states["bob.a1b2"].DirectCheckNext = a.env.clock->Now() + 1h;
  a.Connect();
  const Signal probe{.Type = "request", .TestType = "probe", .GUID = "g-bob"};
  a.FromBob(probe);
  EXPECT_EQ(a.Next().second.Type, "accept");
  a.env.clock->Advance(10s);
  a.FromBob(probe);
  EXPECT_EQ(a.Next().second.Type, "accept");
  ASSERT_TRUE(Eventually([&] { return probes.load() == 1; }));
  EXPECT_EQ(a.env.State("bob.a1b2")->DirectCheckNext, models::Time{});
  a.env.clock->Advance(21s);
  a.FromBob(probe);
  EXPECT_EQ(a.Next().second.Type, "accept");
  ASSERT_TRUE(Eventually([&] { return probes.load() == 2; }));
}

TEST_F(ConnTestTest, SuccessCommitsAndConfirmsAfterHalfASecond) {
  for (const char* type : {"local", "direct"}) {
    SCOPED_TRACE(type);
    Agent a;
    a.Connect();
    a.FromBob(Signal{.Type = "request", .TestType = type, .GUID = "g-bob"});
    ASSERT_EQ(a.Next().second.Type, "accept");
    a.FromBob(Signal{.Type = "success", .TestType = type, .GUID = "g-bob"});
    ASSERT_TRUE(a.env.clock->WaitForSleepers(1));
    a.env.clock->Advance(499ms);
    EXPECT_FALSE(a.hub->Next(20ms).has_value());
    a.env.clock->Advance(1ms);
    auto [to, got] = a.Next();
    EXPECT_EQ(got.Type, "confirm");
    EXPECT_EQ(got.TestType, type);
    EXPECT_EQ(a.env.State("bob.a1b2")->ConnectMethod, std::string(type) == "local" ? models::kStateLocal : models::kStateDirect);
    EXPECT_FALSE(a.env.testModes->IsInTestMode("bob.a1b2"));
  }
}

TEST_F(ConnTestTest, SpoofedSuccessAndAbortAreIgnored) {
  Agent a;
  a.Connect();
  a.FromBob(Signal{.Type = "request", .TestType = "direct", .GUID = "g-bob"});
  ASSERT_EQ(a.Next().second.Type, "accept");
  a.FromBob(Signal{.Type = "success", .TestType = "direct", .GUID = "g-mallory"});
  a.FromBob(Signal{.Type = "abort", .TestType = "direct", .GUID = "g-mallory"});
  EXPECT_FALSE(a.hub->Next(30ms).has_value());
  EXPECT_TRUE(a.env.testModes->IsInTestMode("bob.a1b2"));
  // The real one ends it.
  a.FromBob(Signal{.Type = "abort", .TestType = "direct", .GUID = "g-bob"});
  ASSERT_TRUE(Eventually([&] { return !a.env.testModes->IsInTestMode("bob.a1b2"); }));
  ASSERT_TRUE(Eventually([&] { return a.env.Allowed().size() == 2; }));
  EXPECT_TRUE(a.env.Allowed()[1].nets.empty());
}

TEST_F(ConnTestTest, ExpiredTestModeGetsNoAnswerAndTheInitiatorGivesUp) {
  Agent a;
  a.Connect();
  a.FromBob(Signal{.Type = "request", .TestType = "direct", .GUID = "g-bob"});
  ASSERT_EQ(a.Next().second.Type, "accept");
  a.env.clock->Advance(10s);
  a.FromBob(Signal{.Type = "success", .TestType = "direct", .GUID = "g-bob"});
  EXPECT_FALSE(a.hub->Next(30ms).has_value());
  EXPECT_TRUE(logs.Has("ConnTest success ignored from bob.a1b2: not in test mode"));

  // This side as the initiator: nobody confirms.
  const auto start = a.env.clock->Now();
  auto f = std::async(std::launch::async, [&] { return a.svc.NotifyTestSuccess("bob.a1b2", "direct"); });
  auto [to, sent] = a.Next();
  EXPECT_EQ(to, "bob.a1b2");
  EXPECT_EQ(sent.Type, "success");
  a.AdvanceUntilReady(f);
  EXPECT_FALSE(f.get());
  EXPECT_GE(a.env.clock->Now() - start, 5s);
}

TEST_F(ConnTestTest, InitiatorRequest) {
  struct Case {
    Signal answer;
    bool want;
  };
  const Case cases[] = {
      {Signal{.Type = "accept", .TestType = "direct", .GUID = "g-bob", .Endpoint = "198.51.100.9:4000"}, true},
      {Signal{.Type = "accept", .TestType = "direct", .GUID = "g-other"}, false},
      {Signal{.Type = "reject", .TestType = "direct", .GUID = "g-bob", .Reason = "backoff"}, false},
      {Signal{.Type = "abort", .TestType = "direct", .GUID = "g-bob"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer.Type + " " + tc.answer.GUID);
    Agent a;
    a.env.vdevs = {models::VirtualDevice{.SecureIP = "100.64.2.1"}, models::VirtualDevice{},
                   models::VirtualDevice{.SecureIP = "100.64.2.2"}};
    a.Connect();
    auto f = std::async(std::launch::async, [&] { return a.svc.RequestBilateralTest("bob.a1b2", "direct", 5s); });
    auto [to, req] = a.Next();
    EXPECT_EQ(to, "bob.a1b2");
    EXPECT_EQ(req, (Signal{.Type = "request", .TestType = "direct", .GUID = "guid-self", .Endpoint = "203.0.113.5:51820",
                           .VDevIPs = "100.64.2.1,100.64.2.2"}));
    a.FromBob(tc.answer);
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(f.get(), tc.want);
    if (tc.want) {
      EXPECT_EQ(a.env.cfg.Wireguard.Peers[0].Endpoint, "198.51.100.9:4000");
    }
  }
}

TEST_F(ConnTestTest, InitiatorShortCuts) {
  Agent a;
  EXPECT_FALSE(a.svc.RequestBilateralTest("bob.a1b2", "direct", 5s));  // not connected
  EXPECT_FALSE(a.svc.NotifyTestSuccess("bob.a1b2", "direct"));
  a.Connect();
  EXPECT_FALSE(a.svc.RequestBilateralTest("nobody.a1b2", "direct", 5s));
  a.env.testModes->SetTestMode("bob.a1b2", "direct", 10, "g-bob");
  EXPECT_TRUE(a.svc.RequestBilateralTest("bob.a1b2", "direct", 5s));
  EXPECT_FALSE(a.hub->Next(20ms).has_value());
}

}  // namespace
}  // namespace lumarest::signal

namespace lumarest::signal {
namespace {

TEST(PayloadNumbers, FloatsOutsideTheIntegerRangeAreRefused) {
  for (const char* bad : {R"({"listenPort":1e300})", R"({"listenPort":-1e300})", R"({"listenPort":9.3e18})",
                          R"({"listenPort":51820.5})"})
    EXPECT_FALSE(DecodePayload(bad).ok()) << bad;
  auto p = DecodePayload(R"({"listenPort":51820.0})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->signal.ListenPort, 51820);
}

}  // namespace
}  // namespace lumarest::signal
