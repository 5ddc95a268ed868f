#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cmd/lumarest/handlers/commands-fixture-test.h"
#include "cmd/lumarest/handlers/local-http-test.h"
#include "cmd/lumarest/screens/alerts.h"
#include "intern/client/text.h"

namespace lumarest::handlers {
namespace {

using namespace std::chrono_literals;
using rpcclient::Map;

void UseUTC() {
#ifdef _WIN32
  _putenv("TZ=UTC0");
  _tzset();
#else
  setenv("TZ", "UTC", 1);
  tzset();
#endif
}

class AlertScreensTest : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    screens::SetAlertsEnv({.elevated = [this] { return elevated_; }});
  }
  void TearDown() override {
    screens::SetAlertsEnv({});
    CommandsFixture::TearDown();
  }
  // The command's standard output and standard error.
  std::pair<std::string, std::string> RunCaptured(const std::vector<std::string>& words) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto st = Run(words);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(st.ok()) << st.Message();
    return {out, err};
  }
  std::string Out(const std::vector<std::string>& words) { return RunCaptured(words).first; }
  void UseWebhooks(std::vector<models::Webhook> hooks, bool enabled = false) {
    models::Config cfg;
    cfg.NodeID = "pc1.acct";
    cfg.NodeName = "pc1";
    cfg.Alerts.Enabled = enabled;
    cfg.Alerts.Webhooks = std::move(hooks);
    WriteConfig(cfg);
  }
  const models::Alerts* SentAlerts(std::size_t call = 0) {
    const auto calls = rpc_.Calls();
    if (call >= calls.size() || calls[call].method != "Daemon.UpdateAlerts") return nullptr;
    sentKeep_ = calls[call].args;
    return rpcclient::Get<models::Alerts>(sentKeep_, "Alerts");
  }

  bool elevated_ = true;
  Map sentKeep_;
};

TEST_F(AlertScreensTest, TheListIsNewestFirstAndFilteredCaseSensitively) {
  UseUTC();
  const auto t0 = common::TimePoint(1'765'000'000s);  // 2025-12-06 05:46:40 UTC
  std::vector<models::Alert> alerts = {
      {.Short = "nas went offline", .Created = t0},
      {.Short = "nas is back online", .Created = t0 + 90s},
      {.Short = "laptop went offline", .Created = t0 + 30s},
  };
  rpc_.Answer("Daemon.GetAlerts", {{"Alerts", alerts}, {"RecentCount", 3}});
  auto line = [](const std::string& s, const std::string& when) {
    return s + std::string(60 - s.size(), ' ') + " " + when + "\n";
  };
  EXPECT_EQ(Out({"alerts"}), line("nas is back online", "2025-12-06 05:48:10") +
                                 line("laptop went offline", "2025-12-06 05:47:10") +
                                 line("nas went offline", "2025-12-06 05:46:40"));
  EXPECT_EQ(Out({"alerts", "offline", "ignored"}),
            line("laptop went offline", "2025-12-06 05:47:10") + line("nas went offline", "2025-12-06 05:46:40"));
  EXPECT_EQ(Out({"alerts", "Offline"}), "");
  // "Clear" is a search; only the exact word clears.
  EXPECT_EQ(Out({"alerts", "Clear"}), "");
  EXPECT_EQ(rpc_.Methods(), (std::vector<std::string>(4, "Daemon.GetAlerts")));

  // A reply without a list, or no agent: nothing printed.
  rpc_.Answer("Daemon.GetAlerts", {{"Alerts", "not a list"}});
  EXPECT_EQ(Out({"alerts"}), "");
  rpc_.Reset();
  rpc_.AgentDown();
  EXPECT_EQ(Out({"alerts"}), "");
  EXPECT_EQ(Out({"alerts", "clear"}), "Error: could not clear alerts\n");
  rpc_.Reset();
  EXPECT_EQ(Out({"alerts", "clear"}), "Alerts cleared\n");
  EXPECT_EQ(rpc_.Methods(), (std::vector<std::string>{"Daemon.ClearAlerts"}));
}

TEST_F(AlertScreensTest, TheWebhookScreenShowsKeysAsAsterisksAndItsHelp) {
  UseWebhooks({{"https://hooks.example.test/a?token=t1", "Client", "k-secret"}, {"http://127.0.0.1:9/b", "Client,Server", ""}});
  for (const auto& words : {std::vector<std::string>{"alerts-webhook"}, {"alerts-webhook", "whatever"},
                            {"alerts-webhook", "add", "https://only-url"}, {"alerts-webhook", "remove"}}) {
    const std::string out = Out(words);
    EXPECT_EQ(out, Golden("alerts-webhook.txt")) << words.back();
    EXPECT_EQ(out.find("k-secret"), std::string::npos);
  }
  EXPECT_TRUE(rpc_.Calls().empty());

  auto [out, err] = RunCaptured({"alerts-webhook", "HELP"});
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, Golden("alerts-webhook-help.txt"));

  // Not elevated: the copy came from the agent, without keys.
  elevated_ = false;
  UseWebhooks({{"https://hooks.example.test/a", "Client", ""}});
  EXPECT_EQ(Out({"alerts-webhook"}), std::string("Alerts Webhook Config\n  Enabled : false\n  Webhooks:\n") +
                                         "     1  https://hooks.example.test/a             Client               \n" +
                                         screens::kKeysWithheldNote + "\n");
  UseWebhooks({});
  EXPECT_EQ(Out({"alerts-webhook"}), "Alerts Webhook Config\n  Enabled : false\n  Webhooks: none configured\n");
}

TEST_F(AlertScreensTest, ChangesGoToTheAgentAsOneRecord) {
  UseWebhooks({{"https://a.test/1", "Client", "k1"}, {"https://a.test/2", "Server", ""}}, true);
  ASSERT_EQ(Out({"alerts-webhook", "ADD", "https://New.test/x?Y=1", "Client,EdgeNode", "Key-3"}), "");
  const auto* added = SentAlerts();
  ASSERT_NE(added, nullptr);
  EXPECT_TRUE(added->Enabled);
  ASSERT_EQ(added->Webhooks.size(), 3u);
  EXPECT_EQ(added->Webhooks[0], (models::Webhook{"https://a.test/1", "Client", "k1"}));
  EXPECT_EQ(added->Webhooks[2], (models::Webhook{"https://New.test/x?Y=1", "Client,EdgeNode", "Key-3"}));

  rpc_.Reset();
  ASSERT_EQ(Out({"alerts-webhook", "delete", "1"}), "");
  ASSERT_NE(SentAlerts(), nullptr);
  EXPECT_EQ(SentAlerts()->Webhooks, (std::vector<models::Webhook>{{"https://a.test/2", "Server", ""}}));

  rpc_.Reset();
  ASSERT_EQ(Out({"alerts-webhook", "disable"}), "");
  ASSERT_NE(SentAlerts(), nullptr);
  EXPECT_FALSE(SentAlerts()->Enabled);
  EXPECT_EQ(SentAlerts()->Webhooks.size(), 2u);

  for (const char* bad : {"0", "3", "x", "-1", "1.0"}) {
    rpc_.Reset();
    EXPECT_EQ(Out({"alerts-webhook", "remove", bad}),
              std::string("No such webhook: ") + bad + ". Run 'lumarest alerts-webhook' for the list.\n");
    EXPECT_TRUE(rpc_.Calls().empty()) << bad;
  }

  rpc_.Reset();
  rpc_.Fail("Daemon.UpdateAlerts", common::Error("request timed out", common::ErrorKind::kTimeout));
  EXPECT_EQ(Out({"alerts-webhook", "enable"}), "calling Agent.RunUpdateAlerts: request timed out\n");
}

TEST_F(AlertScreensTest, TestPostsToEveryWebhookEvenWhileAlertsAreOff) {
  testing::LocalHttp ok, failing;
  failing.Reply(500, "boom");
  UseWebhooks({{ok.Url("/hook"), "Server", "key-1"}, {failing.Url("/hook"), "Client", ""}}, /*enabled=*/false);
  const std::string out = Out({"alerts-webhook", "test"});
  EXPECT_EQ(out, "   1  " + client::PadRight(ok.Url("/hook"), 40) + " OK\n" + "   2  " +
                     client::PadRight(failing.Url("/hook"), 40) + " FAILED: HTTP 500\n");
  ASSERT_EQ(ok.Requests().size(), 1u);
  ASSERT_EQ(failing.Requests().size(), 1u);
  EXPECT_NE(ok.Requests()[0].body.find("pc1"), std::string::npos);
  EXPECT_TRUE(rpc_.Calls().empty());

  UseWebhooks({});
  EXPECT_EQ(Out({"alerts-webhook", "test"}),
            "No webhooks configured. Add one with 'lumarest alerts-webhook add <url> <types>'.\n");

  // Not elevated: said before posting.
  elevated_ = false;
  UseWebhooks({{ok.Url("/hook"), "Server", ""}});
  EXPECT_EQ(Out({"alerts-webhook", "test"}),
            std::string(screens::kKeysWithheldNote) + "\n   1  " + client::PadRight(ok.Url("/hook"), 40) + " OK\n");
}

}  // namespace
}  // namespace lumarest::handlers
