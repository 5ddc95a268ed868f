#include "cmd/lumarest/daemon/methods/diagnostics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "cmd/lumarest/daemon/rpc/rpc-test-support.h"
#include "intern/config/paths.h"
#include "intern/models/alerts.h"
#include "intern/platform/file.h"
#include "intern/signal/client.h"

namespace lumarest::daemonmethods {
namespace {

using namespace std::chrono_literals;
using rpcclient::Map;

struct Sent {
  std::string kind, to, payload, from;
};

class DiagnosticsMethodsTest : public daemonrpc::testing::PipeServerTest {
 protected:
  void SetUp() override {
    PipeServerTest::SetUp();
    root_ = platform::JoinPath(platform::TempDir(), "lumarest-diag-test-" + daemonrpc::testing::RandomHex());
    config::SetDirsForTest(root_);
    std::filesystem::create_directories(config::Dirs().configDir);
    clock_ = std::make_shared<common::ManualClock>();
    models::ResetAlertsForTest(clock_);
  }
  void TearDown() override {
    tasks_.Stop();
    PipeServerTest::TearDown();
    models::ResetAlertsForTest();
    std::filesystem::remove_all(root_);
  }

  // The methods with a recording signal client, up or down.
  void RegisterFake(bool up) {
    DiagnosticsDeps d;
    d.clock = clock_;
    d.tasks = &tasks_;
    auto record = [this, up](Sent s) -> common::Status {
      if (!up) return common::Error("signal channel not connected", common::ErrorKind::kClosed);
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(s));
      return {};
    };
    d.sendEcho = [record](const std::string& dest, const std::string& data) { return record({"echo", dest, data, ""}); };
    d.sendMessage = [record](const std::string& to, const nlohmann::json& o, const std::string& from) {
      return record({"message", to, o.dump(), from});
    };
    d.sendRaw = [record](const std::string& to, const std::string& p, const std::string& from) {
      return record({"raw", to, p, from});
    };
    d.connected = [up] { return up; };
    RegisterDiagnosticsMethods(*methods_, d);
  }

  common::Result<Map> CallResult(const std::string& method, const Map& args = {}) {
    auto entry = methods_->Find(method);
    if (!entry) return common::Error("not registered: " + method);
    return entry->handler(args, platform::PipeCaller{.known = true, .elevated = true});
  }
  Map Call(const std::string& method, const Map& args = {}) {
    auto r = CallResult(method, args);
    EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : Map{};
  }
  std::string ErrorOf(const std::string& method, const Map& args) {
    auto r = CallResult(method, args);
    return r.ok() ? "<ok>" : r.error().Message();
  }
  std::vector<Sent> TakeSent() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

  void AddAlertAgo(const std::string& shortText, common::Duration ago) {
    models::Alert a;
    a.ID = shortText;
    a.Short = shortText;
    a.Created = clock_->Now() - ago;
    models::AddAlert(a);
  }
  std::string AlertsFileText() {
    auto t = platform::ReadWholeFile(config::Dirs().alertsFile);
    return t.ok() ? *t : "";
  }

  std::string root_;
  std::shared_ptr<common::ManualClock> clock_;
  common::TaskGroup tasks_;
  std::mutex mu_;
  std::vector<Sent> sent_;
};

TEST_F(DiagnosticsMethodsTest, AlertsOfTheLastTwelveHoursAreListedAndOlderOnesPruned) {
  RegisterFake(true);
  Map empty = Call("Daemon.GetAlerts");
  ASSERT_NE(rpcclient::Get<std::vector<models::Alert>>(empty, "Alerts"), nullptr);
  EXPECT_TRUE(rpcclient::Get<std::vector<models::Alert>>(empty, "Alerts")->empty());
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(empty, "RecentCount"), 0);

  AddAlertAgo("old", 12h - 1s);
  AddAlertAgo("almost", 11h + 59min);
  AddAlertAgo("recent", 90s);
  // The clock moves on: "old" is now exactly 12 hours old, "almost" 11 h 59 min 1 s.
  clock_->Advance(1s);
  ASSERT_NE(AlertsFileText().find("\"old\""), std::string::npos);

  Map reply = Call("Daemon.GetAlerts");
  const auto* alerts = rpcclient::Get<std::vector<models::Alert>>(reply, "Alerts");
  ASSERT_NE(alerts, nullptr);
  ASSERT_EQ(alerts->size(), 2u);
  EXPECT_EQ(alerts->at(0).Short, "almost");
  EXPECT_EQ(alerts->at(0).CreatedAgo, "12h ago");
  EXPECT_EQ(alerts->at(1).Short, "recent");
  EXPECT_EQ(alerts->at(1).CreatedAgo, "1:31 ago");
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(reply, "RecentCount"), 2);

  // The prune runs in the background and saves what is left.
  tasks_.Join();
  const std::string file = AlertsFileText();
  EXPECT_EQ(file.find("\"old\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"almost\""), std::string::npos) << file;
  EXPECT_EQ(models::GetAlerts().Alerts().size(), 2u);
}

TEST_F(DiagnosticsMethodsTest, ClearEmptiesTheStoreAndItsFile) {
  RegisterFake(true);
  AddAlertAgo("a", 1min);
  EXPECT_EQ(Call("Daemon.ClearAlerts"), (Map{{"Success", true}}));
  EXPECT_TRUE(models::GetAlerts().Alerts().empty());
  EXPECT_EQ(AlertsFileText().find("\"a\""), std::string::npos);
}

TEST_F(DiagnosticsMethodsTest, SignalArgumentsAreCheckedBeforeAnythingIsSent) {
  RegisterFake(true);
  struct Case {
    const char* method;
    Map args;
    const char* error;
  } cases[] = {
      {"Daemon.SignalEcho", {{"Data", "x"}}, "missing or invalid Dest"},
      {"Daemon.SignalEcho", {{"Dest", 5}, {"Data", "x"}}, "missing or invalid Dest"},
      {"Daemon.SignalEcho", {{"Dest", "hub"}}, "missing or invalid Data"},
      {"Daemon.SignalSend", {{"Payload", Map{}}}, "missing or invalid To"},
      // The payload as JSON text is not a map.
      {"Daemon.SignalSend", {{"To", "n.acct"}, {"Payload", R"({"type":"ready"})"}}, "missing or invalid Payload"},
      {"Daemon.SignalSendJSON", {{"PayloadJSON", "{}"}}, "missing or invalid To"},
      {"Daemon.SignalSendJSON", {{"To", "acct"}, {"PayloadJSON", Map{}}}, "missing or invalid PayloadJSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.method, c.args), c.error) << c.method;
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(DiagnosticsMethodsTest, SendsReachTheChannelAsGiven) {
  RegisterFake(true);
  EXPECT_EQ(Call("Daemon.SignalEcho", {{"Dest", "hub"}, {"Data", "hello there"}}),
            (Map{{"Status", std::string("sent")}}));
  EXPECT_EQ(Call("Daemon.SignalSend", {{"To", "n1.acct"}, {"Payload", Map{{"type", "ready"}, {"n", 3}}}}),
            (Map{{"Status", std::string("sent")}}));
  EXPECT_EQ(Call("Daemon.SignalSendJSON", {{"To", "acct"}, {"PayloadJSON", R"({"cmd":"echo"})"}, {"From", "me"}}),
            (Map{{"Status", std::string("sent")}}));
  EXPECT_EQ(Call("Daemon.SignalStatus"), (Map{{"Connected", true}}));
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].kind + " " + sent[0].to + " " + sent[0].payload, "echo hub hello there");
  EXPECT_EQ(sent[1].kind + " " + sent[1].to + " " + sent[1].payload, R"(message n1.acct {"n":3,"type":"ready"})");
  EXPECT_EQ(sent[2].kind + " " + sent[2].to + " " + sent[2].payload + " " + sent[2].from, R"(raw acct {"cmd":"echo"} me)");
}

TEST_F(DiagnosticsMethodsTest, APayloadLongerThanTheChannelTakesIsRefused) {
  RegisterFake(true);
  const std::string big(signal::kMaxMessageBytes, 'x');
  EXPECT_EQ(ErrorOf("Daemon.SignalSendJSON", {{"To", "acct"}, {"PayloadJSON", "\"" + big + "\""}}).rfind(
                "failed to send message: payload of ", 0),
            0u);
  EXPECT_EQ(ErrorOf("Daemon.SignalSend", {{"To", "acct"}, {"Payload", Map{{"d", big}}}}).rfind(
                "failed to send message: payload of ", 0),
            0u);
  EXPECT_EQ(ErrorOf("Daemon.SignalEcho", {{"Dest", "hub"}, {"Data", big}}).rfind("failed to send echo: payload of ", 0),
            0u);
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(DiagnosticsMethodsTest, AChannelDownIsTheSendsErrorAndStatusFalse) {
  // The process's own signal client, never connected in this test.
  RegisterDiagnosticsMethods(*methods_, {.clock = clock_, .tasks = &tasks_});
  EXPECT_EQ(ErrorOf("Daemon.SignalEcho", {{"Dest", "hub"}, {"Data", "x"}}),
            "failed to send echo: signal channel not connected");
  EXPECT_EQ(ErrorOf("Daemon.SignalSend", {{"To", "a"}, {"Payload", Map{}}}),
            "failed to send message: signal channel not connected");
  EXPECT_EQ(ErrorOf("Daemon.SignalSendJSON", {{"To", "a"}, {"PayloadJSON", "{}"}}),
            "failed to send message: signal channel not connected");
  EXPECT_EQ(Call("Daemon.SignalStatus"), (Map{{"Connected", false}}));
  EXPECT_EQ(ErrorOf("Daemon.EnableRedirects", {{"anything", true}}), kRedirectsReplaced);
}

TEST_F(DiagnosticsMethodsTest, OnlyTheSendsNeedAnElevatedCaller) {
  RegisterFake(true);
  for (const char* m : {"Daemon.SignalSend", "Daemon.SignalSendJSON"})
    EXPECT_EQ(methods_->Find(m)->access, daemonrpc::Access::kElevated) << m;
  for (const char* m : {"Daemon.GetAlerts", "Daemon.ClearAlerts", "Daemon.SignalEcho", "Daemon.SignalStatus"})
    EXPECT_EQ(methods_->Find(m)->access, daemonrpc::Access::kOpen) << m;
#ifndef _WIN32
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged child";
  StartServer();
  EXPECT_EQ(daemonrpc::testing::CallAsNobody(pipe_, "Daemon.SignalSend"), daemonrpc::kNeedsElevation);
  EXPECT_EQ(daemonrpc::testing::CallAsNobody(pipe_, "Daemon.SignalSendJSON"), daemonrpc::kNeedsElevation);
  EXPECT_EQ(daemonrpc::testing::CallAsNobody(pipe_, "Daemon.SignalStatus"), "served");
  EXPECT_TRUE(TakeSent().empty());
#endif
}

}  // namespace
}  // namespace lumarest::daemonmethods
