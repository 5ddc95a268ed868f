#include "intern/peerstate/webhooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "intern/common/bounded-json.h"

#include "intern/config/paths.h"
#include "intern/models/json-record.h"
#include "intern/models/store-test-support.h"
#include "intern/peerstate/receiver-test.h"

namespace lumarest::peerstate {
namespace {

using namespace std::chrono_literals;
using testing::Receiver;

class WebhooksTest : public models::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    models::ResetAlertsForTest(nullptr);
  }
  void TearDown() override {
    models::ResetAlertsForTest();
    StoreTest::TearDown();
  }
  static models::Alert SampleAlert() {
    models::Alert a = models::NewAlert();
    a.Event = kEventConnected;
    a.Short = "bravo connected";
    a.Message = "alpha connected to bravo";
    a.SourceID = "alpha.acct.one";
    a.SourceName = "alpha";
    a.RemoteID = "bravo.acct.two";
    a.RemoteName = "bravo";
    return a;
  }
};

// Records what would have been sent, answers 200.
class FakeClient : public netwk::HttpClient {
 public:
  explicit FakeClient(std::atomic<int>* calls) : calls_(calls) {}
  common::Result<netwk::HttpResponse> Do(const netwk::HttpRequest&) override {
    ++*calls_;
    return netwk::HttpResponse{.status = 200};
  }

 private:
  std::atomic<int>* calls_;
};

TEST(WantsNodeType, MatchesNormalisedTypes) {
  struct Case {
    const char* types;
    const char* device;
    bool want;
  } cases[] = {
      {"client, Server", "Client", true}, {"client, Server", "Server", true}, {" client ,Server ", "server", true},
      {"edge", "EdgeNode", true},         {"EdgeNode", "edge", true},         {"client", "Mobile", false},
      {"", "Client", false},              {" , ", "Client", false},           {"Client", "", false},
      {"clients", "Client", false},       {"Client", "  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wantsNodeType(c.types, c.device), c.want) << c.types << " / " << c.device;
}

TEST(WebhookLogURL, ShowsSchemeAndHostOnly) {
  EXPECT_EQ(WebhookLogURL("https://hooks.example.com/services/T0/B1/secret?token=x"), "https://hooks.example.com");
  EXPECT_EQ(WebhookLogURL("http://user:pw@10.1.2.3:8080/a"), "http://10.1.2.3");
  EXPECT_EQ(WebhookLogURL("https://[fd00::1]:9/x"), "https://[fd00::1]");
  EXPECT_EQ(WebhookLogURL("hooks.example.com/secret"), "(invalid URL)");
  EXPECT_EQ(WebhookLogURL(""), "(invalid URL)");
}

TEST(FormatTimeLocal, SameInstantWithAnOffset) {
  const common::TimePoint t = common::TimePoint(std::chrono::seconds(1'700'000'000)) + 250ms;
  const std::string text = FormatTimeLocal(t);
  auto back = models::json::ParseTime(text);
  ASSERT_TRUE(back.ok()) << text;
  EXPECT_EQ(*back, t) << text;
  EXPECT_NE(text.find(".25"), std::string::npos) << text;
  const bool zone = text.back() == 'Z' || (text.size() > 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-'));
  EXPECT_TRUE(zone) << text;
#ifndef _WIN32
  // A zone east of UTC by five and a half hours.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-5:30", 1);
  ::tzset();
  const std::string east = FormatTimeLocal(t);
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(east, "2023-11-15T03:43:20.25+05:30");
#endif
}

TEST_F(WebhooksTest, OnePostWithTheHeadersAndTheIndentedBody) {
  Receiver keyed, plain;
  const Webhooks hooks(2s);
  const models::Alert alert = SampleAlert();
  const std::vector<models::Webhook> list = {{keyed.URL("/hooks/p4th-t0ken"), "Client", "api-key-abc"},
                                             {plain.URL(), "client", ""}};
  EXPECT_EQ(hooks.sendAlert(true, list, "Client", alert), 2);

  ASSERT_EQ(keyed.Requests().size(), 1u);
  ASSERT_EQ(plain.Requests().size(), 1u);
  const auto k = keyed.Requests()[0].request;
  const auto p = plain.Requests()[0].request;
  EXPECT_EQ(k.method, "POST");
  EXPECT_EQ(k.path, "/hooks/p4th-t0ken");
  EXPECT_EQ(k.Header("Content-Type"), "application/json");
  EXPECT_EQ(k.Header("X-API-KEY"), "api-key-abc");
  EXPECT_EQ(k.Header("User-Agent"), "Lumarest-Client/" + config::BuildVersion);
  for (const auto& h : p.headers) {
    std::string name = h.first;
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(name, "x-api-key") << "no key header without a key";
  }
  EXPECT_EQ(p.body, k.body);

  // One blank per level, keys in the record's order, Created with the local offset.
  const std::string want = "{\n \"_id\": \"" + alert.ID +
                           "\",\n \"Event\": 1,\n \"Short\": \"bravo connected\",\n \"Message\": \"alpha connected to "
                           "bravo\",\n \"SourceID\": \"alpha.acct.one\",\n \"SourceName\": \"alpha\",\n \"RemoteID\": "
                           "\"bravo.acct.two\",\n \"RemoteName\": \"bravo\",\n \"Created\": \"" +
                           FormatTimeLocal(alert.Created) + "\",\n \"CreatedAgo\": \"\"\n}";
  EXPECT_EQ(k.body, want);
  for (const auto& line : Lines()) {
    EXPECT_EQ(line.find("api-key-abc"), std::string::npos) << line;
    EXPECT_EQ(line.find("p4th-t0ken"), std::string::npos) << line;
  }
}

TEST_F(WebhooksTest, OnlyA200Succeeds) {
  Receiver r;
  const Webhooks hooks(2s);
  struct Case {
    int status;
    std::string error;
  } cases[] = {{200, ""}, {201, "HTTP 201"}, {204, "HTTP 204"}, {500, "HTTP 500"}};
  for (const auto& c : cases) {
    r.Answer(c.status);
    auto st = hooks.postAlert(r.URL("/x/s3cret"), "", "{}");
    EXPECT_EQ(st.Message(), c.error) << c.status;
    if (c.status != 200) {
      EXPECT_TRUE(Logged("conn - non-200 status code from http://127.0.0.1: " + std::to_string(c.status)));
    }
  }
  EXPECT_EQ(r.Requests().size(), 4u);

  // Nobody listening: the transport's failure.
  std::string closed;
  {
    Receiver gone;
    closed = gone.URL("/x/s3cret");
  }
  auto st = hooks.postAlert(closed, "", "{}");
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(Logged("conn - executing request for http://127.0.0.1: ")) << st.Message();
  for (const auto& line : Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(WebhooksTest, AnApiKeyGoesOnlyOverHttpsOrToLoopback) {
  std::atomic<int> calls{0};
  const Webhooks hooks(2s, [&](std::chrono::milliseconds) { return std::make_unique<FakeClient>(&calls); });
  struct Case {
    const char* url;
    const char* key;
    bool sent;
  } cases[] = {
      {"http://hooks.example.test/k/secret", "key-1", false}, {"HTTP://203.0.113.9:8080/k", "key-1", false},
      {"http://hooks.example.test/k", "", true},               {"https://hooks.example.test/k", "key-1", true},
      {"http://127.0.0.1:9/k", "key-1", true},                 {"http://localhost:9/k", "key-1", true},
  };
  for (const auto& c : cases) {
    const int before = calls.load();
    auto st = hooks.postAlert(c.url, c.key, "{}");
    EXPECT_EQ(calls.load() - before, c.sent ? 1 : 0) << c.url;
    if (!c.sent) {
      EXPECT_EQ(st.Message(), "webhook " + WebhookLogURL(c.url) + ": an API key needs an https URL") << c.url;
    }
  }
  EXPECT_TRUE(Logged("conn - webhook http://hooks.example.test: an API key needs an https URL"));

  // The webhook test reports the same refusal; the alert round does not count it.
  auto results = hooks.TestWebhooks({{"http://hooks.example.test/k", "Client", "key-1"}}, "alpha.acct", "alpha");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Message(), "webhook http://hooks.example.test: an API key needs an https URL");
  EXPECT_EQ(hooks.sendAlert(true, {{"http://hooks.example.test/k", "Client", "key-1"}}, "Client", SampleAlert()), 0);
  for (const auto& line : Lines()) EXPECT_EQ(line.find("key-1"), std::string::npos) << line;
}

TEST_F(WebhooksTest, AlertsGoToWebhooksWithAUrlThatWantTheType) {
  Receiver client, none, server;
  const Webhooks hooks(2s);
  const std::vector<models::Webhook> list = {
      {client.URL(), "client", ""}, {none.URL(), "", ""}, {"", "Client", ""}, {server.URL(), "Server", ""}};
  EXPECT_EQ(hooks.sendAlert(false, list, "Client", SampleAlert()), 0);
  EXPECT_EQ(hooks.sendAlert(true, {}, "Client", SampleAlert()), 0);
  EXPECT_TRUE(client.Requests().empty());
  EXPECT_EQ(hooks.sendAlert(true, list, "Client", SampleAlert()), 1);
  EXPECT_EQ(client.Requests().size(), 1u);
  EXPECT_TRUE(none.Requests().empty());
  EXPECT_TRUE(server.Requests().empty());

  // A stop ends the round before the next webhook.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(hooks.sendAlert(true, list, "Client", SampleAlert(), stop.get_token()), 0);
  EXPECT_EQ(client.Requests().size(), 1u);
}

TEST_F(WebhooksTest, ATestPostsToEveryWebhookWhateverItsTypes) {
  Receiver ok, noContent;
  noContent.Answer(204);
  const Webhooks hooks(2s);
  auto results = hooks.TestWebhooks({{ok.URL(), "", ""}, {"", "Client", ""}, {noContent.URL(), "Server", "k"}},
                                    "alpha.acct.one", "alpha");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].ok()) << results[0].Message();
  EXPECT_FALSE(results[1].ok());
  EXPECT_TRUE(Logged("conn - creating request for (invalid URL): "));
  EXPECT_EQ(results[2].Message(), "HTTP 204");

  ASSERT_EQ(ok.Requests().size(), 1u);
  auto j = common::ParseJson(ok.Requests()[0].request.body, {.maxBytes = 4096});
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["Event"], 3);
  EXPECT_EQ((*j)["Short"], "Test alert from alpha");
  EXPECT_EQ((*j)["Message"], "This is a test of the Lumarest alerts webhook from alpha.");
  EXPECT_EQ((*j)["SourceID"], "alpha.acct.one");
  EXPECT_EQ((*j)["RemoteID"], "");
  EXPECT_EQ((*j)["RemoteName"], "");
  EXPECT_EQ(noContent.Requests().size(), 1u);
}

}  // namespace
}  // namespace lumarest::peerstate
