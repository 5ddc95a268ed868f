#include "intern/apiserver/conntest-client.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "intern/netwk/http-server.h"

namespace lumarest::apiserver {
namespace {

using namespace std::chrono_literals;

// A peer's endpoint on 127.0.0.1 that answers "/conntest" with a canned reply.
class Peer {
 public:
  Peer() {
    auto s = netwk::ListenHttpServer({.address = "127.0.0.1"});
    EXPECT_TRUE(s.ok());
    server_ = *s;
    server_->HandleDefault(2048, [this](const netwk::ServerRequest& r) {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
      return reply_;
    });
    serving_ = std::async(std::launch::async, [s = server_] { return s->Serve(); });
  }
  ~Peer() {
    (void)server_->Shutdown(5s);
    serving_.wait();
  }
  void Reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    reply_ = {status, {{"Connection", "close"}}, std::move(body)};
  }
  std::vector<netwk::ServerRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::int64_t Port() const { return server_->Port(); }

 private:
  std::shared_ptr<netwk::HttpServer> server_;
  std::future<common::Status> serving_;
  std::mutex mu_;
  netwk::ServerResponse reply_;
  std::vector<netwk::ServerRequest> seen_;
};

TEST(ConnTestClient, SendsTheRequestAndReadsTheReply) {
  Peer peer;
  peer.Reply(200, R"({"GUID":"peer-guid","Status":"accepted","Message":"Test mode enabled for 10 seconds"})");
  auto r = EnableTest("127.0.0.1", peer.Port(), "me.acct", "my-guid", "direct", 10);
  ASSERT_TRUE(r.error.ok()) << r.error.Message();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->Status, "accepted");
  EXPECT_EQ(r.response->GUID, "peer-guid");

  peer.Reply(200, R"({"GUID":"peer-guid","Status":"disabled","Message":"m"})");
  r = DisableTest("127.0.0.1", peer.Port(), "me.acct", "my-guid", "direct");
  ASSERT_TRUE(r.error.ok());
  const auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, "/conntest");
    EXPECT_EQ(s.Header("Content-Type"), "application/json");
    EXPECT_EQ(s.Header("Content-Length"), std::to_string(s.body.size()));
    EXPECT_EQ(s.Header("User-Agent").rfind("Lumarest-Client/", 0), 0u);
  }
  EXPECT_EQ(seen[0].body, R"({"NodeID":"me.acct","GUID":"my-guid","TestType":"direct","Enable":true,"Duration":10})");
  EXPECT_EQ(seen[1].body, R"({"NodeID":"me.acct","GUID":"my-guid","TestType":"direct","Enable":false})");
}

TEST(ConnTestClient, TellsFailuresApart) {
  Peer peer;
  peer.Reply(400, R"({"GUID":"g","Status":"error","Message":"Invalid JSON request","Error":"x"})");
  auto r = RequestConnTest("127.0.0.1", peer.Port(), 5s, {.NodeID = "n", .GUID = "g", .TestType = "direct"});
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->Status, "error");
  EXPECT_EQ(r.error.Message(), "non-200 status code: 400, message: Invalid JSON request");

  // A valid answer, but longer than any answer of the exchange: not read whole.
  peer.Reply(200, R"({"GUID":"g","Status":"enabled","Message":")" + std::string(5000, 'm') + R"("})");
  r = RequestConnTest("127.0.0.1", peer.Port(), 5s, {.NodeID = "n", .GUID = "g", .TestType = "direct"});
  EXPECT_FALSE(r.response);
  ASSERT_FALSE(r.error.ok());
  EXPECT_TRUE(r.error.error().Is(common::ErrorKind::kInvalid)) << r.error.Message();

  peer.Reply(200, "abc Hello Lumarest!\n");
  r = RequestConnTest("127.0.0.1", peer.Port(), 5s, {.NodeID = "n", .GUID = "g", .TestType = "direct"});
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.error.Message(), "peer appears to be running older software without bilateral testing support");

#ifndef _WIN32
  // Listening, never answering: the kernel takes the connection, nobody reads it. (Wine's WinHTTP
  // does not run out its receive time-out.)
  auto silent = netwk::ListenHttpServer({.address = "127.0.0.1"});
  ASSERT_TRUE(silent.ok());
  r = RequestConnTest("127.0.0.1", (*silent)->Port(), 300ms, {.NodeID = "n", .GUID = "g", .TestType = "direct"});
  EXPECT_FALSE(r.response);
  ASSERT_FALSE(r.error.ok());
  EXPECT_TRUE(r.error.error().Is(common::ErrorKind::kTimeout)) << r.error.Message();
#endif
}

}  // namespace
}  // namespace lumarest::apiserver
