#include "cmd/lumarest-ui/app/shell/page-host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace lumarest::app {
namespace {

TEST(PageHostTest, AssetsAreServedOnlyFromTheAppOrigin) {
  const BundleFile files[] = {{"index.html", "<html>"}, {"_app/x.js", "js"}, {"fonts/a.woff2", "f"}};
  struct Case {
    const char* uri;
    int status;
    const char* body;
    bool html;
  };
  const Case cases[] = {
      {"lumarest://app/", 200, "<html>", true},
      {"lumarest://app", 200, "<html>", true},
      {"lumarest://app/status", 200, "<html>", true},          // a route: the page routes itself
      {"lumarest://app/devices/abc?back=settings", 200, "<html>", true},
      {"lumarest://app/_app/x.js", 200, "js", false},
      {"lumarest://app/_app/x.js?v=2#frag", 200, "js", false},
      {"lumarest://app/%5Fapp/x.js", 200, "js", false},
      {"lumarest://app/fonts/a.woff2", 200, "f", false},
      {"lumarest://app/missing.js", 404, "not found", false},
      {"lumarest://app/../etc/passwd", 403, "forbidden", false},
      {"lumarest://app/_app/%2e%2e/%2e%2e/x.js", 403, "forbidden", false},
      {"lumarest://app/a\\b.js", 403, "forbidden", false},
      {"lumarest://other/index.html", 403, "forbidden", false},
      {"lumarest://application/index.html", 403, "forbidden", false},
      {"file:///etc/passwd", 403, "forbidden", false},
  };
  for (const auto& c : cases) {
    Asset a = ResolveAsset(files, c.uri);
    EXPECT_EQ(a.status, c.status) << c.uri;
    EXPECT_EQ(a.body, c.body) << c.uri;
    EXPECT_EQ(a.html, c.html) << c.uri;
  }
  EXPECT_EQ(ResolveAsset(files, "lumarest://app/_app/x.js").mime, "text/javascript");
  EXPECT_EQ(ResolveAsset(files, "lumarest://app/fonts/a.woff2").mime, "font/woff2");
}

TEST(PageHostTest, NavigationAndBrowserAddresses) {
  EXPECT_TRUE(AllowedNavigation("lumarest://app/status"));
  EXPECT_TRUE(AllowedNavigation("LUMAREST://APP/"));
  EXPECT_FALSE(AllowedNavigation("https://example.com/"));
  EXPECT_FALSE(AllowedNavigation("lumarest://app.evil/"));
  EXPECT_FALSE(AllowedNavigation("file:///index.html"));
  EXPECT_FALSE(AllowedNavigation("about:blank"));
  for (const char* ok : {"https://example.com/help", "http://10.0.0.1:8080/x?y=1", "HTTPS://Example.com"})
    EXPECT_TRUE(AllowedBrowserURL(ok)) << ok;
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "https://", "https:///x",
                          "https://a b", "https://x\n", "lumarest://app/", "-https://x", ""})
    EXPECT_FALSE(AllowedBrowserURL(bad)) << bad;
}

TEST(PageHostTest, MessagesAreReadThroughTheBoundedReader) {
  auto ok = ParsePageMessage(R"({"id":7,"m":"ShowWindow","a":[true]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->id, 7);
  EXPECT_EQ(ok->method, "ShowWindow");
  EXPECT_EQ(ok->args, nlohmann::json::array({true}));
  auto none = ParsePageMessage(R"({"id":1,"m":"Quit"})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->args.is_array() && none->args.empty());
  std::string deep = R"({"id":1,"m":"x","a":[)" + std::string(100, '[') + std::string(100, ']') + "]}";
  std::string big = R"({"id":1,"m":"x","a":[")" + std::string(kMaxPageMessage, 'a') + "\"]}";
  for (const std::string& bad :
       {std::string("[]"), std::string(R"({"m":"x"})"), std::string(R"({"id":"1","m":"x"})"),
        std::string(R"({"id":1,"m":""})"), std::string(R"({"id":1,"m":5})"), std::string(R"({"id":1,"m":"x","a":{}})"),
        std::string("{"), deep, big})
    EXPECT_FALSE(ParsePageMessage(bad).ok()) << bad.substr(0, 60);
}

TEST(PageHostTest, CallsResolveRejectAndAreBounded) {
  std::promise<void> release, started;
  auto gate = release.get_future().share();
  std::atomic<bool> first{true};
  CallTable table;
  table["Echo"] = [](const nlohmann::json& a) { return a; };
  table["Fail"] = [](const nlohmann::json&) -> nlohmann::json { throw CallError("no luck"); };
  table["Block"] = [&, gate](const nlohmann::json&) {
    if (first.exchange(false)) started.set_value();
    gate.wait();
    return nlohmann::json();
  };
  CallPool pool(table, 1, 2);
  auto call = [&](std::string m, nlohmann::json a) {
    auto p = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto f = p->get_future();
    pool.Submit(PageMessage{1, std::move(m), std::move(a)}, [p](bool ok, std::string t) { p->set_value({ok, t}); });
    return f;
  };
  EXPECT_EQ(call("Echo", {1, "x"}).get(), std::make_pair(true, std::string(R"([1,"x"])")));
  EXPECT_EQ(call("Fail", nlohmann::json::array()).get(), std::make_pair(false, std::string("no luck")));
  EXPECT_EQ(call("Nope", nlohmann::json::array()).get(), std::make_pair(false, std::string("unknown method: Nope")));
  // The one worker busy and two calls queued: the next is refused at once.
  auto busy = call("Block", nlohmann::json::array());
  started.get_future().wait();
  auto queued1 = call("Block", nlohmann::json::array());
  auto queued2 = call("Block", nlohmann::json::array());
  auto refused = call("Echo", nlohmann::json::array());
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(refused.get(), std::make_pair(false, std::string("too many calls in flight")));
  release.set_value();
  EXPECT_TRUE(busy.get().first);
  EXPECT_TRUE(queued1.get().first);
  EXPECT_TRUE(queued2.get().first);
}

TEST(PageHostTest, EventsWaitForTheReadyNoteOfEachPage) {
  EventQueue q;
  EXPECT_EQ(q.Push("dataUpdated", nullptr), "");
  EXPECT_EQ(q.Push("navigate", "/status"), "");
  auto flushed = q.Ready();
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(flushed[0], R"(window.__lm&&__lm.emit("dataUpdated",null))");
  EXPECT_EQ(flushed[1], R"(window.__lm&&__lm.emit("navigate","/status"))");
  EXPECT_EQ(q.Push("logupdate", nlohmann::json::array({"a</script>\u2028"})),
            "window.__lm&&__lm.emit(\"logupdate\",[\"a</script>\u2028\"])");
  q.NewPage();
  for (std::size_t i = 0; i < kMaxQueuedEvents + 10; ++i) EXPECT_EQ(q.Push("e" + std::to_string(i), nullptr), "");
  auto kept = q.Ready();
  ASSERT_EQ(kept.size(), kMaxQueuedEvents);
  EXPECT_EQ(kept.front(), R"(window.__lm&&__lm.emit("e10",null))");
  // A name or payload that is not UTF-8 still makes a valid script.
  EXPECT_EQ(EventQueue::Script("x\xff", "\xfe"), "window.__lm&&__lm.emit(\"x\xEF\xBF\xBD\",\"\xEF\xBF\xBD\")");
}

}  // namespace
}  // namespace lumarest::app
