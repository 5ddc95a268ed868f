#include "cmd/lumarest/handlers/vdev-commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <sstream>

#include "cmd/lumarest/screens/fake-client-test.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "intern/models/json-record.h"

namespace lumarest::handlers {
namespace {

using namespace std::chrono_literals;
using rpcclient::Map;

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(LUMAREST_SCREENS_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Sent {
  std::string method;
  Map args;
  common::Duration timeout{};
};

class VDevCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<common::ManualClock>();
    VDevDeps d;
    d.call = [this](const std::string& method, const Map& args,
                    common::Duration timeout) -> common::Result<Map> {
      sent_.push_back({method, args, timeout});
      auto it = replies_.find(method);
      if (it == replies_.end()) return common::Error("the agent is not running", common::ErrorKind::kNotExist);
      return it->second;
    };
    d.waitDNS = [this](const std::string& name, const std::string& address, std::chrono::milliseconds longest,
                       const std::function<void()>& pending) {
      dnsAsked_ = name + "=" + address + " " + std::to_string(longest.count());
      if (!dnsPublished_) pending();
      if (!dnsPublished_) clock_->Advance(longest);
      return dnsPublished_;
    };
    d.network = [this] { return network_; };
    d.defaultAddress = [] { return std::string("192.168.1.10/24"); };
    d.clock = clock_;
    SetVDevDeps(d);
  }
  void TearDown() override { SetVDevDeps({}); }

  struct Outcome {
    std::string out, err, error;
  };
  Outcome Run(const CommandHandler& h, const std::vector<std::string>& words) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto st = h(words);
    Outcome o{::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr(),
              st.ok() ? "" : st.Message()};
    return o;
  }

  std::shared_ptr<common::ManualClock> clock_;
  std::map<std::string, Map> replies_;  // absent: the agent does not answer
  std::vector<Sent> sent_;
  bool dnsPublished_ = true;
  std::string dnsAsked_;
  std::string network_ = "100.64.0.0/10";
};

TEST_F(VDevCommands, DispatchByWordPrefixAndAlias) {
  replies_["Daemon.VDevList"] = Map{};
  replies_["Daemon.VDevRemove"] = Map{{"Name", "cam"}};
  struct Case {
    std::vector<std::string> words;
    std::string method;  // the request sent; empty: none
  } cases[] = {
      {{}, "Daemon.VDevList"},           {{"l"}, "Daemon.VDevList"},       {{"LS"}, "Daemon.VDevList"},
      {{"de", "cam"}, "Daemon.VDevRemove"}, {{"del", "cam"}, "Daemon.VDevRemove"}, {{"rm", "cam"}, "Daemon.VDevRemove"},
      // No such sub-command: the all-devices list, which asks the agent's state first.
      {{"printer"}, "Daemon.GetAppState"},
  };
  auto fake = std::make_shared<screens::testing::FakeClient>();
  screens::SetClient(fake);
  for (const auto& c : cases) {
    sent_.clear();
    auto before = fake->Calls().size();
    Run(HandleVDevice, c.words);
    std::string method = !sent_.empty() ? sent_.front().method
                                        : (fake->Calls().size() > before ? fake->Calls()[before] : "");
    EXPECT_EQ(method, c.method) << (c.words.empty() ? "" : c.words[0]);
  }
  auto o = Run(HandleVDevice, {""});
  EXPECT_EQ(o.error.rfind("ambiguous vdevice subcommand '': could be ", 0), 0u) << o.error;
  for (const char* w : {"add", "remove", "delete", "list", "scan", "convert", "help"})
    EXPECT_NE(o.error.find(w), std::string::npos) << w;

  // vdevs takes exact words only: "sc" is a search word.
  sent_.clear();
  Run(HandleVDevices, {"sc"});
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(Run(HandleVDevices, {"vdev-missing"}).error, "the Lumarest agent is not running");
  replies_["Daemon.VDevAdd"] = Map{{"Name", "cam"}, {"Updated", true}};
  EXPECT_EQ(Run(HandleVDevices, {"add", "192.168.1.20", "cam"}).error, "");
  ASSERT_FALSE(sent_.empty());
  EXPECT_EQ(sent_.back().method, "Daemon.VDevAdd");
  screens::SetClient(nullptr);
}

TEST_F(VDevCommands, NamesAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"Cam-1", true},         {"c", true},   {"my_cam", false}, {"-cam", false},
               {"cam-", false},         {"", false},   {std::string(63, 'a'), true},
               {std::string(64, 'a'), false}};
  replies_["Daemon.VDevAdd"] = Map{{"Updated", true}};
  for (const auto& c : cases) {
    sent_.clear();
    auto o = Run(CommandTable().at("vdev").Handler, {"add", "192.168.1.20", c.name});
    if (c.ok) {
      EXPECT_EQ(o.error, "") << c.name;
      ASSERT_EQ(sent_.size(), 1u) << c.name;
      std::string lower = c.name;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
      EXPECT_EQ(sent_[0].args,
                (Map{{"TargetIP", "192.168.1.20"}, {"Name", lower}, {"Description", std::string()}}));
      EXPECT_EQ(sent_[0].timeout, 10s);
    } else {
      EXPECT_EQ(o.error, "invalid hostname: must be lowercase alphanumeric with hyphens, max 63 chars") << c.name;
      EXPECT_TRUE(sent_.empty()) << c.name;
    }
  }
  EXPECT_EQ(Run(HandleVDevice, {"add"}).error, "usage: lumarest vdevice add <ip|name> [name] [desc]");
  EXPECT_EQ(Run(HandleVDevice, {"del"}).error, "usage: lumarest vdevice del <name|ip>");
}

TEST_F(VDevCommands, ListScanAddRemoveGolden) {
  replies_["Daemon.VDevList"] = Map{
      {"Devices", std::vector<Map>{
                      Map{{"Name", "cam1"}, {"SecureIP", "100.64.1.5"}, {"TargetIP", "192.168.1.20"},
                          {"FQDN", "cam1.laptop.alice.lumarest.net"}, {"Description", "Front door"},
                          {"Enabled", true}},
                      Map{{"Name", "nas"}, {"SecureIP", "100.64.1.6"}, {"TargetIP", "192.168.1.30"},
                          {"FQDN", "nas.laptop.alice.lumarest.net"}, {"Enabled", false}, {"NotResponding", true}},
                      Map{{"Name", std::int64_t{7}}, {"Enabled", "yes"}},
                  }}};
  replies_["Daemon.ScanNetwork"] =
      Map{{"Subnet", "192.168.1.0/24"},
          {"Devices", rpcclient::List{Map{{"IP", "192.168.1.7"}, {"MAC", "aa:bb:cc:dd:ee:01"}, {"Vendor", "Hikvision"}},
                                      Map{{"IP", "192.168.1.8"}, {"MAC", "aa:bb:cc:dd:ee:02"},
                                          {"Vendor", "Very Long Vendor Name Inc"}, {"Hostname", "Living Room_TV"}},
                                      std::string("not a device")}}};
  const auto created = clock_->Now() - 2s;
  replies_["Daemon.VDevAdd"] = Map{{"Name", "cam1"},
                                   {"SecureIP", "100.64.1.5"},
                                   {"TargetIP", "192.168.1.20"},
                                   {"MAC", "aa:bb:cc:dd:ee:01"},
                                   {"FQDN", "cam1.laptop.alice.lumarest.net"},
                                   {"Ports", "80,554"},
                                   {"CreatedAt", models::json::FormatTime(created)}};
  replies_["Daemon.VDevRemove"] = Map{{"Name", "cam1"}};

  std::string out;
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"list"}, {"scan"}, {"add", "192.168.1.20", "Cam1", "Front door"}, {"remove", "CAM1"}}) {
    auto o = Run(HandleVDevice, words);
    ASSERT_EQ(o.error, "") << words[0];
    out += o.out;
  }
  EXPECT_EQ(out, Golden("vdev-commands.txt"));
  EXPECT_EQ(sent_[1].args, (Map{{"Subnet", std::string()}}));
  EXPECT_EQ(sent_[1].timeout, 15s);
  EXPECT_EQ(sent_[3].args, (Map{{"Name", "cam1"}}));
  EXPECT_EQ(dnsAsked_, "cam1.laptop.alice.lumarest.net=100.64.1.5 15000");
}

TEST_F(VDevCommands, TheDnsWaitAndTheSleepFollowTheCreationTime) {
  const auto created = clock_->Now() - 1s;
  Map reply{{"Name", "cam1"}, {"SecureIP", "100.64.1.5"}, {"FQDN", "cam1.x.net"},
            {"CreatedAt", models::json::FormatTime(created)}};
  replies_["Daemon.VDevAdd"] = reply;
  // Published at the first poll: no waiting line and no sleep.
  auto o = Run(HandleVDevice, {"add", "192.168.1.20"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(clock_->Now(), created + 1s);

  // Name servers that never confirm: the wait gives up at 15 s, past the 5 s, so no sleep either.
  dnsPublished_ = false;
  o = Run(HandleVDevice, {"add", "192.168.1.20"});
  EXPECT_EQ(o.err, "Waiting for the DNS servers to publish cam1.x.net...\n");
  EXPECT_EQ(clock_->Now(), created + 16s);

  // No FQDN: it sleeps until 5 s after creation.
  reply["CreatedAt"] = models::json::FormatTime(clock_->Now() - 1s);
  reply.erase("FQDN");
  replies_["Daemon.VDevAdd"] = reply;
  std::thread t([&] { o = Run(HandleVDevice, {"add", "192.168.1.20"}); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(4s);
  t.join();
  EXPECT_EQ(o.err, "Publishing DNS...\n");

  // A creation time far ahead of the clock waits no longer than a fresh one.
  reply["CreatedAt"] = models::json::FormatTime(clock_->Now() + 24h);
  replies_["Daemon.VDevAdd"] = reply;
  const auto before = clock_->Now();
  std::thread t3([&] { o = Run(HandleVDevice, {"add", "192.168.1.20"}); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(5s);
  t3.join();
  EXPECT_EQ(clock_->Now(), before + 5s);

  // An old, zero or unreadable creation time: nothing waits.
  for (const std::string& when : {models::json::FormatTime(created - 60s), std::string("0001-01-01T00:00:00Z"),
                                 std::string("not a time")}) {
    reply["CreatedAt"] = when;
    replies_["Daemon.VDevAdd"] = reply;
    o = Run(HandleVDevice, {"add", "192.168.1.20"});
    EXPECT_EQ(o.err, "") << when;
  }
}

TEST_F(VDevCommands, RepliesAndFailuresThatEndTheCommand) {
  EXPECT_EQ(Run(HandleVDevice, {"list"}).error, "listing virtual devices: the agent is not running");
  EXPECT_EQ(Run(HandleVDevice, {"scan", "10.0.0.0/24"}).error, "scanning network: the agent is not running");
  EXPECT_EQ(sent_.back().args, (Map{{"Subnet", "10.0.0.0/24"}}));
  EXPECT_EQ(Run(HandleVDevice, {"add", "x"}).error, "adding virtual device: the agent is not running");
  EXPECT_EQ(Run(HandleVDevice, {"rm", "x"}).error, "removing virtual device: the agent is not running");
  auto convert = Run(HandleVDevice, {"convert"});
  EXPECT_EQ(convert.error, "converting forwards: the agent is not running");
  EXPECT_EQ(convert.out, "Converting port forwards to virtual devices...\n");
  EXPECT_EQ(sent_.back().timeout, 120s);

  replies_["Daemon.ScanNetwork"] = Map{{"Success", false}, {"Error", "no LAN"}};
  EXPECT_EQ(Run(HandleVDevice, {"scan"}).error, "scan failed: no LAN");
  replies_["Daemon.ScanNetwork"] = Map{{"Success", false}};
  EXPECT_EQ(Run(HandleVDevice, {"scan"}).error, "scan failed");
  replies_["Daemon.ScanNetwork"] = Map{{"Success", "false"}};
  EXPECT_EQ(Run(HandleVDevice, {"scan"}).out, "Scanning network for devices...\nNo devices found.\n");
  replies_["Daemon.VDevList"] = Map{{"Devices", "none"}};
  EXPECT_EQ(Run(HandleVDevice, {}).out,
            "No virtual devices configured.\nUse 'lumarest vdev add <ip> <name>' to add one.\n");

  // An updated device: no wait, no route hint, and the agent's warning on standard error.
  replies_["Daemon.VDevAdd"] = Map{{"Name", "cam1"}, {"Updated", true}, {"Warning", "target did not answer"}};
  auto o = Run(HandleVDevice, {"add", "192.168.1.20", "cam1"});
  EXPECT_EQ(o.out, "Virtual device updated:\n      Name: cam1\n  SecureIP: \n  TargetIP: \n");
  EXPECT_EQ(o.err, "\nWarning: target did not answer\n");

  replies_["Daemon.VDevConvert"] =
      Map{{"Converted", 2.0}, {"Message", "Converted 2 forwards"},
          {"Devices", std::vector<Map>{Map{{"Name", "a"}, {"SecureIP", "100.64.1.7"}, {"TargetIP", "192.168.1.7"}}}},
          {"Errors", rpcclient::List{std::string("b: in use")}}};
  EXPECT_EQ(Run(HandleVDevice, {"convert"}).out,
            "Converting port forwards to virtual devices...\n\nConverted 2 forwards\n\n"
            "Name          SecureIP         TargetIP       \n"
            "a             100.64.1.7       192.168.1.7    \n\nErrors:\n  - b: in use\n");
  replies_["Daemon.VDevConvert"] = Map{{"Converted", std::int64_t{0}}};
  EXPECT_EQ(Run(HandleVDevice, {"convert"}).out,
            "Converting port forwards to virtual devices...\nNo forwards to convert.\n");
}

TEST_F(VDevCommands, UsageEndsWithTheRouteHintWhenKnown) {
  auto o = Run(HandleVDevice, {"help"});
  const std::string hint = "  ip route add 100.64.0.0/10 via 192.168.1.10\n";
  ASSERT_GE(o.out.size(), hint.size());
  EXPECT_EQ(o.out.substr(o.out.size() - hint.size()), hint);
  EXPECT_EQ(o.out.rfind("Virtual device commands:\n\n  vdevs [search]", 0), 0u);
  network_.clear();
  o = Run(HandleVDevice, {"help"});
  const std::string last = "For virtual devices to reach the mesh, add a route on your router:\n";
  ASSERT_GE(o.out.size(), last.size());
  EXPECT_EQ(o.out.substr(o.out.size() - last.size()), last);
}

}  // namespace
}  // namespace lumarest::handlers
