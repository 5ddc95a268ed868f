#include "intern/wireguard/host-net-portal.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "intern/netwk/test-http-server.h"
#include "intern/wireguard/test-support-test.h"

namespace lumarest::wireguard {
namespace {

using namespace std::chrono_literals;

TEST(PortalTest, SignInPageFromLocation) {
  const std::string check = "http://check.test/generate_204";
  struct Case {
    const char* location;
    std::string want;
  } cases[] = {
      {"https://login.hotel.test/start?x=1", "https://login.hotel.test/start?x=1"},
      {"http://10.1.0.1:8080/", "http://10.1.0.1:8080/"},
      {"/portal", "http://check.test/portal"},
      {"//portal.test/p", "http://portal.test/p"},
      {"welcome", "http://check.test/welcome"},
      {"ftp://portal.test/", check},
      {"javascript:alert(1)", check},
      {"", check},
      {"http://bad host/", check},
  };
  for (const auto& c : cases) {
    netwk::HttpResponse r;
    r.status = 302;
    if (*c.location) r.headers.push_back({"Location", c.location});
    EXPECT_EQ(signInPage(r, check), c.want) << c.location;
  }
}

#ifndef _WIN32
TEST(PortalTest, AnswersOfTheCheckEndpoint) {
  struct Case {
    const char* name;
    netwk::testing::CannedResponse answer;
    bool portal;
    std::string signIn;  // relative to the server's URL when it starts with "/"
    std::string log;
  } cases[] = {
      {"204 empty", {204, {}, ""}, false, "", ""},
      {"200", {200, {}, "<html>sign in</html>"}, true, "/generate_204", "portal check: HTTP 200, 20 bytes"},
      {"302 https", {302, {{"Location", "https://login.portal.test/"}}, ""}, true, "https://login.portal.test/",
       "Location \"https://login.portal.test/\""},
      {"302 other scheme", {302, {{"Location", "ftp://x/"}}, ""}, true, "/generate_204", ""},
      {"large body counted as 512", {200, {}, std::string(10000, 'x')}, true, "/generate_204",
       "portal check: HTTP 200, 512 bytes"},
  };
  for (const auto& c : cases) {
    netwk::testing::TestHttpServer server([&](const netwk::testing::SeenRequest&) { return c.answer; });
    testing::LogCapture log;
    logging::UpdateSettings("trace", {"routes"});
    PortalCheck check;
    check.url = server.URL() + "/generate_204";
    check.newClient = [](const PortalCheck& p) {
      return netwk::NewHttpClient({.timeout = p.timeout, .dialTimeout = p.dialTimeout, .serverDial = false});
    };
    auto got = DetectPortal(check);
    EXPECT_EQ(got.portal, c.portal) << c.name;
    std::string want = c.signIn.rfind("/", 0) == 0 ? server.URL() + c.signIn : c.signIn;
    EXPECT_EQ(got.signInURL, want) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.log)) << c.name;
    }
    ASSERT_EQ(server.Requests().size(), 1u) << c.name;
    EXPECT_EQ(server.Requests()[0].target, "/generate_204");
  }
}

// A sign-in page may be as large as its maker likes: the check takes its first 512 bytes only,
// and a page cut there still counts as a portal.
TEST(PortalTest, TheCheckReadsAtMost512Bytes) {
  struct Recorder : netwk::HttpClient {
    netwk::HttpRequest* seen;
    explicit Recorder(netwk::HttpRequest* s) : seen(s) {}
    common::Result<netwk::HttpResponse> Do(const netwk::HttpRequest& r) override {
      *seen = r;
      netwk::HttpResponse resp{200, {}, std::string(std::min<std::size_t>(r.maxBody, 1 << 20), 'x')};
      resp.truncated = r.keepPrefix;
      if (!r.keepPrefix && r.maxBody < (1 << 20)) return netwk::BodyTooLarge(r.maxBody);
      return resp;
    }
  };
  netwk::HttpRequest seen;
  PortalCheck check;
  check.url = "http://127.0.0.1:9/generate_204";
  check.newClient = [&](const PortalCheck&) { return std::make_unique<Recorder>(&seen); };
  auto got = DetectPortal(check);
  EXPECT_LE(seen.maxBody, 512u);
  EXPECT_TRUE(seen.keepPrefix);
  EXPECT_TRUE(got.portal);
}

TEST(PortalTest, SlowOrMissingServerIsNoPortal) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  {
    netwk::testing::TestHttpServer server([&](const netwk::testing::SeenRequest&) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      return netwk::testing::CannedResponse{200, {}, "late portal"};
    });
    PortalCheck check;
    check.url = server.URL() + "/generate_204";
    check.timeout = 300ms;
    check.newClient = [](const PortalCheck& p) {
      return netwk::NewHttpClient({.timeout = p.timeout, .dialTimeout = p.dialTimeout, .serverDial = false});
    };
    testing::LogCapture log;
    logging::UpdateSettings("trace", {"routes"});
    EXPECT_EQ(DetectPortal(check), PortalResult{});
    EXPECT_TRUE(log.Has("portal check: "));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
  PortalCheck gone;
  gone.url = "http://127.0.0.1:1/generate_204";
  gone.newClient = [](const PortalCheck& p) {
    return netwk::NewHttpClient({.timeout = p.timeout, .dialTimeout = p.dialTimeout, .serverDial = false});
  };
  EXPECT_EQ(DetectPortal(gone), PortalResult{});
}
#endif

}  // namespace
}  // namespace lumarest::wireguard
