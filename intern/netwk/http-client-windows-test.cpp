// The WinHTTP client against a local HTTPS server (a Linux process the test run starts; its folder
// is in LUMAREST_HTTPS_FIXTURE_DIR). Name resolution fails; only the host cache knows the address.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "intern/netwk/dial.h"
#include "intern/netwk/http-body-limit-test.h"
#include "intern/netwk/http-client.h"
#include "intern/platform/platform.h"

namespace lumarest::netwk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WinHttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::GetEnv("LUMAREST_HTTPS_FIXTURE_DIR");
    if (!dir || dir->empty()) GTEST_SKIP() << "no HTTPS fixture server (run through ctest)";
    // A Linux path seen from Wine.
    dir_ = fs::path(dir->front() == '/' ? "Z:" + *dir : *dir);
    port_ = ReadAll(dir_ / "port");
    ASSERT_FALSE(port_.empty());
    const std::string ca = ReadAll(dir_ / "ca.der");
    ASSERT_FALSE(ca.empty());
    SetTrustedRootForTest(ca);

    cache_ = fs::temp_directory_path() / ("lumarest-https-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(cache_);
    std::ofstream(cache_ / "host-cache.json")
        << R"({"cfg.sync-test.invalid":["127.0.0.1"],"wrong.sync-test.invalid":["127.0.0.1"]})";
    SetHostCacheFileForTest((cache_ / "host-cache.json").string());
    SetSystemResolverForTest([](const std::string& h, std::chrono::milliseconds) -> common::Result<std::vector<std::string>> {
      return common::Error("lookup " + h + ": no such host");
    });
    SetBypassDialControl([this](const std::string& network, const std::string& address) {
      hooked_.push_back(network + " " + address);
    });
  }
  void TearDown() override {
    SetBypassDialControl(nullptr);
    SetSystemResolverForTest(nullptr);
    SetHostCacheFileForTest("");
    SetTrustedRootForTest("");
    std::error_code ec;
    if (!cache_.empty()) fs::remove_all(cache_, ec);
  }
  std::string Url(const std::string& host, const std::string& path) { return "https://" + host + ":" + port_ + path; }

  fs::path dir_, cache_;
  std::string port_;
  std::vector<std::string> hooked_;
};

TEST_F(WinHttpsTest, PostReachesTheServerThroughTheHostCache) {
  auto client = CreateIPv4OnlyClientWithTimeout(10s);
  HttpRequest req{.method = "POST", .url = Url("cfg.sync-test.invalid", "/api/x"),
                  .headers = {{"X-Probe", "yes"}, {"Authorization", "Bearer secret"}}, .body = "hello"};
  auto resp = client->Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "reply:hello");
  EXPECT_EQ(resp->Header("x-echo"), "yes");
  EXPECT_EQ(resp->Header("x-path"), "/api/x");
  EXPECT_EQ(resp->Header("x-host"), "cfg.sync-test.invalid:" + port_);
  EXPECT_EQ(hooked_, (std::vector<std::string>{"tcp4 127.0.0.1:" + port_}));
}

TEST_F(WinHttpsTest, RedirectsAreAnsweredNotFollowed) {
  auto client = CreateIPv4OnlyClientWithTimeout(10s);
  auto resp = client->Do(HttpRequest{.url = Url("cfg.sync-test.invalid", "/redirect")});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 302) << resp->body;
  EXPECT_EQ(resp->Header("location"), "/elsewhere");
}

// The same server and address under a name its certificate does not carry, and a certificate
// from a root nobody trusts: both refused.
TEST_F(WinHttpsTest, ACertificateForAnotherNameOrRootIsRefused) {
  auto client = CreateIPv4OnlyClientWithTimeout(10s);
  auto resp = client->Do(HttpRequest{.method = "POST", .url = Url("wrong.sync-test.invalid", "/api/x"), .body = "x"});
  EXPECT_FALSE(resp.ok());
  SetTrustedRootForTest("");
  resp = client->Do(HttpRequest{.method = "POST", .url = Url("cfg.sync-test.invalid", "/api/x"), .body = "x"});
  EXPECT_FALSE(resp.ok());
}

TEST_F(WinHttpsTest, ABodyPastTheRequestsLimitIsRefusedOrCut) {
  for (const auto& c : testing::kBodyLimitCases) {
    SCOPED_TRACE(c.Name());
    auto client = CreateIPv4OnlyClientWithTimeout(10s);
    testing::CheckBodyLimit(c, client->Do(HttpRequest{.url = Url("cfg.sync-test.invalid", "/bytes/" + std::to_string(c.size)),
                                                      .maxBody = c.maxBody,
                                                      .keepPrefix = c.keepPrefix}));
  }
}

TEST_F(WinHttpsTest, ASinkTakesTheBodyInPiecesWithinTheLimit) {
  for (const auto& c : testing::kBodyLimitCases) {
    SCOPED_TRACE(c.Name());
    std::string sunk;
    auto client = CreateIPv4OnlyClientWithTimeout(10s);
    auto resp = client->Do(HttpRequest{.url = Url("cfg.sync-test.invalid", "/bytes/" + std::to_string(c.size)),
                                       .maxBody = c.maxBody,
                                       .keepPrefix = c.keepPrefix,
                                       .bodySink = [&](std::string_view p) {
                                         sunk += p;
                                         return common::Ok();
                                       }});
    testing::CheckSunkBody(c, sunk, resp);
  }
  // A redirect is answered, its body never reaches the sink.
  int calls = 0;
  auto client = CreateIPv4OnlyClientWithTimeout(10s);
  auto moved = client->Do(HttpRequest{.url = Url("cfg.sync-test.invalid", "/redirect"), .bodySink = [&](std::string_view) {
                                        ++calls;
                                        return common::Ok();
                                      }});
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(calls, 0);
}

TEST_F(WinHttpsTest, NothingListeningIsARefusedDial) {
  // Port 1 on loopback has no listener here: the dial error must say refused, not a TLS failure.
  auto client = CreateIPv4OnlyClientWithTimeout(5s);
  auto resp = client->Do(HttpRequest{.url = "https://cfg.sync-test.invalid:1/"});
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(common::ErrorKind::kRefused)) << resp.error().Message();
}

}  // namespace
}  // namespace lumarest::netwk
