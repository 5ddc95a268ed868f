#include "intern/netwk/http-client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "intern/netwk/dial.h"
#include "intern/netwk/http-body-limit-test.h"
#include "intern/netwk/test-http-server.h"

namespace lumarest::netwk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Restores the dialler's process-wide hooks whatever way a test leaves.
struct HookReset {
  ~HookReset() {
    SetBypassDialControl(nullptr);
    SetSystemResolverForTest(nullptr);
    SetHostCacheFileForTest("");
  }
};

TEST(HttpClient, PostReachesServerThroughCachedNameWhenResolversFail) {
  HookReset reset;
  const fs::path dir = fs::temp_directory_path() / ("lumarest-http-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "host-cache.json") << R"({"cfg.sync-test.invalid":["127.0.0.1"]})";
  SetHostCacheFileForTest((dir / "host-cache.json").string());
  SetSystemResolverForTest([](const std::string& h, std::chrono::milliseconds) -> common::Result<std::vector<std::string>> {
    return common::Error("lookup " + h + ": no such host");
  });
  std::vector<std::string> hooked;
  SetBypassDialControl([&](const std::string& network, const std::string& address) { hooked.push_back(network + " " + address); });

  testing::TestHttpServer server([](const testing::SeenRequest& r) {
    return testing::CannedResponse{201, {{"X-Echo", r.headers.count("x-probe") ? r.headers.at("x-probe") : ""}}, "reply:" + r.body};
  });
  // The dialler's client without the https rule, which judges the name and not its address.
  auto client = NewHttpClient(HttpClientOptions{.timeout = 5s, .dialTimeout = 2500ms});
  HttpRequest req;
  req.method = "POST";
  req.url = "http://cfg.sync-test.invalid:" + std::to_string(server.Port()) + "/api/x";
  req.headers = {{"X-Probe", "yes"}};
  req.body = "hello";
  auto resp = client->Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "reply:hello");
  EXPECT_EQ(resp->Header("x-echo"), "yes");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/api/x");
  EXPECT_EQ(server.Requests()[0].headers.at("connection"), "close");
  EXPECT_EQ(hooked, (std::vector<std::string>{"tcp4 127.0.0.1:" + std::to_string(server.Port())}));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(HttpClient, RefusedAndStatusErrors) {
  // A port that was just free: nobody listens there.
  int port;
  {
    testing::TestHttpServer s([](const testing::SeenRequest&) { return testing::CannedResponse{}; });
    port = s.Port();
  }
  auto client = CreateIPv4OnlyClientWithTimeout(2s);
  auto r = client->Do(HttpRequest{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(common::ErrorKind::kRefused)) << r.error().Message();

  testing::TestHttpServer notFound([](const testing::SeenRequest&) { return testing::CannedResponse{404, {}, "no"}; });
  auto got = HTTPGetWithTimeout(notFound.URL() + "/peer", 2s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "non-200 status code: 404");
  EXPECT_NE(notFound.Requests().at(0).headers.at("user-agent").find("Lumarest-Client/"), std::string::npos);

  testing::TestHttpServer ok([](const testing::SeenRequest&) { return testing::CannedResponse{200, {}, "body"}; });
  auto body = HTTPGetWithTimeout(ok.URL() + "/peer", 2s);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "body");
}

TEST(HttpClient, ABodyPastTheRequestsLimitIsRefusedOrCut) {
  for (const auto& c : testing::kBodyLimitCases) {
    SCOPED_TRACE(c.Name());
    testing::TestHttpServer server(
        [&](const testing::SeenRequest&) { return testing::CannedResponse{200, {}, std::string(c.size, 'x')}; });
    auto client = CreateIPv4OnlyClientWithTimeout(5s);
    testing::CheckBodyLimit(c, client->Do(HttpRequest{.url = server.URL() + "/", .maxBody = c.maxBody,
                                                      .keepPrefix = c.keepPrefix}));
  }
  // The peer fetch takes the same limit.
  testing::TestHttpServer big([](const testing::SeenRequest&) { return testing::CannedResponse{200, {}, std::string(5000, 'x')}; });
  auto got = HTTPGetWithTimeout(big.URL() + "/", 2s, nullptr, 4096);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(common::ErrorKind::kInvalid)) << got.error().Message();
}

TEST(HttpClient, ASinkTakesTheBodyInPiecesWithinTheLimit) {
  for (const auto& c : testing::kBodyLimitCases) {
    SCOPED_TRACE(c.Name());
    testing::TestHttpServer server(
        [&](const testing::SeenRequest&) { return testing::CannedResponse{200, {}, std::string(c.size, 'x')}; });
    std::string sunk;
    auto client = CreateIPv4OnlyClientWithTimeout(5s);
    auto resp = client->Do(HttpRequest{.url = server.URL() + "/", .maxBody = c.maxBody, .keepPrefix = c.keepPrefix,
                                       .bodySink = [&](std::string_view p) {
                                         sunk += p;
                                         return common::Ok();
                                       }});
    testing::CheckSunkBody(c, sunk, resp);
  }
}

TEST(HttpClient, ASinkSeesNoErrorBodyAndEndsTheRequestWithItsOwnError) {
  testing::TestHttpServer server([](const testing::SeenRequest& r) {
    if (r.target == "/missing") return testing::CannedResponse{404, {}, "not here"};
    return testing::CannedResponse{200, {}, std::string(1 << 20, 'x')};
  });
  auto client = CreateIPv4OnlyClientWithTimeout(5s);
  int calls = 0;
  auto missing = client->Do(HttpRequest{.url = server.URL() + "/missing", .bodySink = [&](std::string_view) {
                                          ++calls;
                                          return common::Ok();
                                        }});
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(calls, 0);
  auto full = client->Do(HttpRequest{.url = server.URL() + "/", .bodySink = [&](std::string_view) {
                                       ++calls;
                                       return common::Status(common::Error("disk full"));
                                     }});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Message(), "disk full");
  EXPECT_EQ(calls, 1);
}

TEST(HttpClient, CentralClientRefusesPlainHttpOffLoopback) {
  auto client = CreateIPv4OnlyClientWithTimeout(2s);
  auto r = client->Do(HttpRequest{.method = "POST", .url = "http://192.0.2.1:9/api/client/login", .body = "{}"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(common::ErrorKind::kDenied)) << r.error().Message();
}

TEST(HttpClient, TlsToUntrustedServerFails) {
  // A plain-text server spoken to over https cannot complete a handshake.
  testing::TestHttpServer plain([](const testing::SeenRequest&) { return testing::CannedResponse{}; });
  auto client = CreateIPv4OnlyClientWithTimeout(2s);
  auto r = client->Do(HttpRequest{.url = "https://127.0.0.1:" + std::to_string(plain.Port()) + "/"});
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace lumarest::netwk
