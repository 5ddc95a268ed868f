#include "cmd/lumarest/daemon/rpc/rpc-server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>
#endif

#include "cmd/lumarest/daemon/rpc/rpc-test-support.h"
#include "intern/models/config.h"
#include "intern/platform/file.h"
#include "intern/rpcclient/client.h"
#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/frame.h"

namespace lumarest::daemonrpc {
namespace {

using namespace std::chrono_literals;
using common::ErrorKind;
using rpcclient::Json;
using rpcclient::kNotReady;
using rpcclient::List;
using rpcclient::RPCClient;
#ifndef _WIN32
using testing::CallAsNobody;
#endif
using testing::PipeServerTest;

// Holds a method until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Entered() {
    std::lock_guard lock(mu_);
    ++entered_;
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  bool Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

Handler Echo() {
  return [](const Map& args, const platform::PipeCaller&) -> common::Result<Map> { return args; };
}

class RpcTransportTest : public PipeServerTest {};

TEST_F(RpcTransportTest, CallingWhileNothingServesFailsAtOnceWithTheDialError) {
  RPCClient client;
  auto start = std::chrono::steady_clock::now();
  auto r = client.ElevateCallWithTimeout("Daemon.GetAgentState", {}, pipe_, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), ErrorKind::kNotExist);
  EXPECT_EQ(r.error().Message(), "open " + pipe_ + ": The system cannot find the file specified.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(RpcTransportTest, ArgumentsAndRepliesKeepTheirKinds) {
  std::atomic<bool> kindsSeen{false};
  methods_->Register("Test.Echo", [&](const Map& args, const platform::PipeCaller&) -> common::Result<Map> {
    kindsSeen = rpcclient::Get<std::vector<std::string>>(args, "names") && rpcclient::Get<std::int64_t>(args, "n") &&
                rpcclient::Get<bool>(args, "on") && rpcclient::Get<models::Credentials>(args, "creds");
    return args;
  });
  StartServer();
  Map args{{"names", std::vector<std::string>{"a", "b"}},
           {"n", std::int64_t{7}},
           {"on", true},
           {"creds", models::Credentials{"ana", "pw"}},
           {"mixed", List{"x", 1.5}}};
  RPCClient client;
  auto r = client.ElevateCall("Test.Echo", args, pipe_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(kindsSeen);
  // Answers withhold secret fields (the password); everything else comes back as sent.
  Map want = args;
  want["creds"] = models::Credentials{"ana", ""};
  EXPECT_TRUE(*r == want);
  // A method may answer with an empty map.
  methods_->Register("Test.Nothing", [](const Map&, const platform::PipeCaller&) -> common::Result<Map> { return Map{}; });
  auto empty = client.ElevateCall("Test.Nothing", {}, pipe_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(RpcTransportTest, MethodErrorsReachTheCallerAsTextAlone) {
  methods_->Register("Test.Fail", [](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
    return common::Error("disk full: cannot save");
  });
  methods_->Register("Test.Crash", [](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
    throw std::runtime_error("bug");
  });
  StartServer();
  RPCClient client;
  struct Case {
    std::string method;
    Map args;
    std::string want;
  } cases[] = {
      {"Test.Fail", {}, "error calling method Test.Fail: disk full: cannot save"},
      {"Test.Nope", {}, "error calling method Test.Nope: unknown method Test.Nope"},
      {"Test.Crash", {}, "error calling method Test.Crash: internal error in Test.Crash"},
      // Unregistered kinds fail on the sending side, before anything is sent.
      {"Test.Fail", {{"x", std::vector<double>{1}}}, "error calling method Test.Fail: key x: "},
  };
  for (const auto& c : cases) {
    auto r = client.ElevateCall(c.method, c.args, pipe_);
    ASSERT_FALSE(r.ok()) << c.method;
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want);
  }
}

TEST_F(RpcTransportTest, ArgumentsTheServerCannotDecodeAreAnsweredWithAnError) {
  methods_->Register("Test.Echo", Echo());
  StartServer();
  auto conn = platform::DialPipe(pipe_);
  ASSERT_TRUE(conn.ok());
  Json request = {{"id", 9}, {"method", "Test.Echo"}, {"args", {{"a", {"NoSuchKind", 1}}}}};
  ASSERT_TRUE(rpcclient::WriteFrame(**conn, request).ok());
  auto answer = rpcclient::ReadFrame(**conn);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["id"], 9);
  EXPECT_FALSE(answer->contains("reply"));
  EXPECT_NE((*answer)["error"].get<std::string>().find("cannot decode arguments of Test.Echo"), std::string::npos);
}

std::string RawFrame(const std::string& body) {
  std::string s(4, '\0');
  auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (24 - 8 * i));
  return s + body;
}

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Requests whose tree would be far larger than their text (nested past any stack, or made of more
// small values than any real request) are answered with an error, and the connection goes on.
TEST_F(RpcTransportTest, DeeplyNestedOrTooManyValuedRequestsAreAnsweredWithAnErrorAndTheConnectionGoesOn) {
  std::atomic<int> calls{0};
  methods_->Register("Test.Echo", [&](const Map& args, const platform::PipeCaller&) -> common::Result<Map> {
    ++calls;
    return args;
  });
  StartServer();
  const std::string tail = R"(,"id":5,"method":"Test.Echo"})";
  const std::string nest = "nest", values = "holds more than 65536 values";
  struct Case {
    const char* name;
    std::string body;
    const std::string& want;
  } cases[] = {
      // Under the 1 MiB request cap, and still far more levels than any stack holds.
      {"nested value lists", R"({"args":{"a":)" + Repeat(R"(["[]any",[)", 80000) + Repeat("]]", 80000) + "}" + tail,
       nest},
      {"nested arrays", R"({"args":{"a":)" + Repeat("[", 500000) + Repeat("]", 500000) + "}" + tail, nest},
      {"nested objects", R"({"args":)" + Repeat(R"({"a":)", 160000) + "1" + Repeat("}", 160000) + tail, nest},
      {"id first, then nesting", R"({"id":5,"method":"Test.Echo","args":{"a":)" + Repeat("[", 100) +
                                     Repeat("]", 100) + "}}",
       nest},
      {"just past the limit", R"({"args":{"a":)" + Repeat(R"(["[]any",[)", 32) + R"(["int",1])" +
                                  Repeat("]]", 32) + "}" + tail,
       nest},
      // 1 MiB of small values: a tree of tens of MiB.
      {"a list of small values", R"({"args":{"a":["[]any",[["int",0])" + Repeat(R"(,["int",0])", 100000) + "]]}" + tail,
       values},
      {"a list of integers", R"({"args":{"a":["[]int",[0)" + Repeat(",0", 500000) + "]]}" + tail, values},
      {"many members", R"({"args":{"a":["map",{"0":["bool",true])" + [] {
         std::string m;
         for (int i = 1; i < 30000; ++i) m += ",\"" + std::to_string(i) + R"(":["bool",true])";
         return m;
       }() + "}]}" + tail,
       values},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = platform::DialPipe(pipe_);
    ASSERT_TRUE(conn.ok());
    const std::string bytes = RawFrame(c.body);
    ASSERT_TRUE((*conn)->Write(bytes.data(), bytes.size()).ok());
    auto answer = rpcclient::ReadFrame(**conn);
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    EXPECT_EQ((*answer)["id"], 5);
    EXPECT_FALSE(answer->contains("reply"));
    EXPECT_NE((*answer)["error"].get<std::string>().find(c.want), std::string::npos) << answer->dump().substr(0, 300);
    // The same connection is still served.
    Json next = {{"id", 6}, {"method", "Test.Echo"}, {"args", {{"n", {"int", 7}}}}};
    ASSERT_TRUE(rpcclient::WriteFrame(**conn, next).ok());
    auto reply = rpcclient::ReadFrame(**conn);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ((*reply)["id"], 6);
    EXPECT_EQ((*reply)["reply"], next["args"]);
  }
  EXPECT_EQ(calls, static_cast<int>(std::size(cases)));  // only the well-formed requests ran
  RPCClient client;
  auto r = client.ElevateCall("Test.Echo", {{"x", "y"}}, pipe_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(server_->WaitIdle(5s));
}

TEST_F(RpcTransportTest, AStreamOfSomethingElseThanRequestsIsClosed) {
  methods_->Register("Test.Echo", Echo());
  StartServer();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not JSON", std::string("\0\0\0\x05hello", 9)},
      {"no id", std::string("\0\0\0\x02{}", 6)},
      {"too large", std::string("\x7f\xff\xff\xff", 4)},
  };
  for (const auto& c : cases) {
    auto conn = platform::DialPipe(pipe_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->Write(c.bytes.data(), c.bytes.size()).ok());
    char b;
    auto r = (*conn)->Read(&b, 1);
    EXPECT_TRUE(!r.ok() || *r == 0) << c.name;
  }
  EXPECT_TRUE(server_->WaitIdle(5s));
}

TEST_F(RpcTransportTest, AMethodSlowerThanTheCallerGivesNotReadyAndTheConnectionCloses) {
  Gate gate;
  std::atomic<bool> finished{false};
  methods_->Register("Test.Slow", [&](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
    gate.Entered();
    gate.Wait();
    finished = true;
    return Map{{"late", true}};
  });
  StartServer();
  RPCClient client;
  auto start = std::chrono::steady_clock::now();
  auto r = client.ElevateCallWithTimeout("Test.Slow", {}, pipe_, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), kNotReady);
  EXPECT_EQ(r.error().Kind(), ErrorKind::kTimeout);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  // The method still completes; its answer goes nowhere, and the server lets the connection go.
  gate.Open();
  EXPECT_TRUE(server_->WaitIdle(5s));
  EXPECT_TRUE(finished);
}

TEST_F(RpcTransportTest, RequestsOnOneConnectionRunAtOnceAndAnswersMatchTheirRequests) {
  Gate gate;
  methods_->Register("Test.Slow", [&](const Map& args, const platform::PipeCaller&) -> common::Result<Map> {
    gate.Wait();
    return args;
  });
  methods_->Register("Test.Echo", Echo());
  StartServer();
  auto conn = platform::DialPipe(pipe_);
  ASSERT_TRUE(conn.ok());
  auto send = [&](int id, const char* method) {
    auto args = rpcclient::EncodeMap(Map{{"id", std::int64_t{id}}});
    ASSERT_TRUE(rpcclient::WriteFrame(**conn, Json{{"id", id}, {"method", method}, {"args", *args}}).ok());
  };
  send(1, "Test.Slow");
  send(2, "Test.Echo");
  auto first = rpcclient::ReadFrame(**conn);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["id"], 2);
  gate.Open();
  auto second = rpcclient::ReadFrame(**conn);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)["id"], 1);
  auto reply = rpcclient::DecodeMap((*second)["reply"]);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(*reply, "id"), 1);
}

TEST_F(RpcTransportTest, ManyCallersAtOnce) {
  methods_->Register("Test.Echo", Echo());
  StartServer();
  RPCClient client;
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      auto r = client.ElevateCall("Test.Echo", {{"i", std::int64_t{i}}}, pipe_);
      return r.ok() && *rpcclient::Get<std::int64_t>(*r, "i") == i;
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
}

TEST_F(RpcTransportTest, ShutdownEndsTheAcceptLoopAndLetsRunningCallsFinish) {
  Gate gate;
  methods_->Register("Test.Slow", [&](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
    gate.Entered();
    gate.Wait();
    return Map{{"done", true}};
  });
  StartServer();
  RPCClient client;
  auto running = std::async(std::launch::async, [&] { return client.ElevateCallWithTimeout("Test.Slow", {}, pipe_, 10s); });
  ASSERT_TRUE(gate.WaitEntered(1));
  server_->Shutdown();
  serving_.join();  // returns although no further client came
  gate.Open();
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(*rpcclient::Get<bool>(*r, "done"));
  EXPECT_TRUE(server_->WaitIdle(5s));
  auto after = client.ElevateCall("Test.Slow", {}, pipe_);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Kind(), ErrorKind::kNotExist);
}

#ifndef _WIN32
TEST_F(RpcTransportTest, AStaleNameIsReportedAsRefusedUnchanged) {
  ASSERT_TRUE(platform::CreateDirectories(dir_, 0755).ok());
  auto path = platform::PipeSocketPath(pipe_);
  ASSERT_TRUE(path.ok());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path->c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  RPCClient client;
  auto r = client.ElevateCall("Daemon.Version", {}, pipe_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), ErrorKind::kRefused);
  EXPECT_EQ(r.error().Message(), "open " + pipe_ + ": connection refused");
}

TEST_F(RpcTransportTest, AnUnprivilegedCallerIsRefusedByGuardedMethodsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged child";
  std::atomic<int> guardedRuns{0};
  methods_->Register(
      "Test.Guarded",
      [&](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
        ++guardedRuns;
        return Map{};
      },
      Access::kElevated);
  methods_->Register("Test.Open", [](const Map&, const platform::PipeCaller& caller) -> common::Result<Map> {
    if (caller.uid != 65534 || caller.elevated) return common::Error("wrong caller " + caller.user);
    return Map{};
  });
  StartServer();
  EXPECT_EQ(CallAsNobody(pipe_, "Test.Guarded"), kNeedsElevation);
  EXPECT_EQ(guardedRuns, 0);
  EXPECT_EQ(CallAsNobody(pipe_, "Test.Open"), "served");
  // The elevated caller (this process, root) is served by both.
  RPCClient client;
  EXPECT_TRUE(client.ElevateCall("Test.Guarded", {}, pipe_).ok());
  EXPECT_EQ(guardedRuns, 1);
}

// A pipe server run as uid 65534 in a folder of its own, as anyone could start one before the
// agent; it reports how many bytes its one client sent.
class Squatter {
 public:
  explicit Squatter(const std::string& pipe) {
    if (::pipe(ready_) != 0 || ::pipe(result_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(20);  // never outlive a test that went wrong
      char r = 'f';
      std::unique_ptr<platform::PipeListener> l;
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
        auto listened = platform::ListenPipe(pipe);
        if (listened) {
          l = std::move(*listened);
          r = 'r';
        }
      }
      [[maybe_unused]] auto w = ::write(ready_[1], &r, 1);
      std::size_t total = 0;
      if (l) {
        if (auto c = l->Accept(); c.ok()) {
          char buf[256];
          for (;;) {
            auto got = (*c)->Read(buf, sizeof(buf));
            if (!got || *got == 0) break;
            total += *got;
          }
        }
      }
      std::string out = std::to_string(total);
      w = ::write(result_[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(ready_[1]);
    ::close(result_[1]);
  }
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(ready_[0]);
    ::close(result_[0]);
  }
  bool Ready() {
    char r = 0;
    return pid_ > 0 && ::read(ready_[0], &r, 1) == 1 && r == 'r';
  }
  std::string BytesReceived() {
    std::string out;
    char buf[32];
    ssize_t n;
    while ((n = ::read(result_[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int ready_[2] = {-1, -1}, result_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST_F(RpcTransportTest, APipeServedByAnOrdinaryUserIsRefusedBeforeAnythingIsSent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a server as another user";
  ASSERT_TRUE(platform::CreateDirectories(dir_, 0755).ok());
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  Squatter squatter(pipe_);
  ASSERT_TRUE(squatter.Ready());
  // The client as the command line makes it, expecting root on this test's pipe.
  RPCClient client({{pipe_, platform::LocalSystemServer()}});
  auto r = client.ElevateCallWithTimeout("Daemon.LoginCentral", {{"Password", "secret"}}, pipe_, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), ErrorKind::kDenied);
  EXPECT_EQ(r.error().Message().rfind("refusing to use " + pipe_ + ": ", 0), 0u) << r.error().Message();
  EXPECT_EQ(squatter.BytesReceived(), "0");
}

TEST_F(RpcTransportTest, ThePipeOfARootServerPassesTheCheckUnlessOthersMayWriteItsFolder) {
  methods_->Register("Test.Echo", Echo());
  StartServer();
  RPCClient client({{pipe_, {.uid = ::geteuid(), .sid = std::nullopt}}});
  auto r = client.ElevateCall("Test.Echo", {{"n", std::int64_t{3}}}, pipe_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  auto open = client.ElevateCall("Test.Echo", {}, pipe_);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().Kind(), ErrorKind::kDenied);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
}
#endif

// In-memory connections and a scripted listener, for what a real pipe cannot be made to do.
class MemoryStream {
 public:
  void Put(const void* p, std::size_t n) {
    std::lock_guard lock(mu_);
    bytes_.insert(bytes_.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
    cv_.notify_all();
  }
  std::size_t Take(void* p, std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !bytes_.empty() || closed_; });
    std::size_t k = std::min(n, bytes_.size());
    std::copy(bytes_.begin(), bytes_.begin() + static_cast<long>(k), static_cast<char*>(p));
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(k));
    return k;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> bytes_;
  bool closed_ = false;
};

class MemoryConn : public platform::PipeConn {
 public:
  MemoryConn(std::shared_ptr<MemoryStream> in, std::shared_ptr<MemoryStream> out, platform::PipeCaller caller)
      : in_(std::move(in)), out_(std::move(out)), caller_(caller) {}
  common::Result<std::size_t> Read(void* buf, std::size_t n) override { return in_->Take(buf, n); }
  common::Status Write(const void* buf, std::size_t n) override {
    out_->Put(buf, n);
    return {};
  }
  void Close() override {
    in_->Close();
    out_->Close();
  }
  platform::PipeCaller Caller() const override { return caller_; }

 private:
  std::shared_ptr<MemoryStream> in_, out_;
  platform::PipeCaller caller_;
};

// Accept answers from a script: a failure, or a connection; then it waits for Close.
class ScriptedListener : public platform::PipeListener {
 public:
  struct Step {
    bool fail = true;
    std::unique_ptr<platform::PipeConn> conn;
  };
  explicit ScriptedListener(std::deque<Step> steps) : steps_(std::move(steps)) {}
  common::Result<std::unique_ptr<platform::PipeConn>> Accept() override {
    std::unique_lock lock(mu_);
    if (steps_.empty()) {
      drained_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return closed_; });
      return common::Error("closed", ErrorKind::kClosed);
    }
    Step s = std::move(steps_.front());
    steps_.pop_front();
    if (s.fail) return common::Error("accept failed: too many open files");
    return std::move(s.conn);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool WaitDrained() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return drained_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  bool drained_ = false, closed_ = false;
};

// Sleeps take no real time: each is recorded and moves the clock on.
class RecordingClock : public common::ManualClock {
 public:
  bool SleepUntil(common::TimePoint deadline, std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now()));
    }
    Set(deadline);
    return !stop.stop_requested();
  }
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

struct ConnPair {
  std::unique_ptr<platform::PipeConn> server;
  std::unique_ptr<platform::PipeConn> client;
};

ConnPair MemoryPair(platform::PipeCaller caller) {
  auto up = std::make_shared<MemoryStream>(), down = std::make_shared<MemoryStream>();
  return {std::make_unique<MemoryConn>(up, down, caller), std::make_unique<MemoryConn>(down, up, platform::PipeCaller{})};
}

TEST(RpcServerTest, AcceptFailuresBackOffDoublingToOneSecondAndASuccessResets) {
  std::deque<ScriptedListener::Step> steps;
  for (int i = 0; i < 3; ++i) steps.push_back({});
  auto pair = MemoryPair({});
  steps.push_back({false, std::move(pair.server)});
  for (int i = 0; i < 10; ++i) steps.push_back({});
  auto listener = std::make_unique<ScriptedListener>(std::move(steps));
  auto* script = listener.get();
  auto clock = std::make_shared<RecordingClock>();
  RpcServer server(std::make_shared<MethodTable>(), clock);
  std::thread serving([&] { server.Serve(std::move(listener)); });
  ASSERT_TRUE(script->WaitDrained());
  server.Shutdown();
  serving.join();
  pair.client->Close();
  EXPECT_TRUE(server.WaitIdle(5s));
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(clock->Sleeps(), (std::vector<ms>{ms(5), ms(10), ms(20), ms(5), ms(10), ms(20), ms(40), ms(80), ms(160),
                                              ms(320), ms(640), ms(1000), ms(1000)}));
}

TEST(RpcServerTest, GuardedMethodsRefuseCallersThatAreNotElevated) {
  auto methods = std::make_shared<MethodTable>();
  methods->Register("Test.Guarded", Echo(), Access::kElevated);
  methods->Register("Test.Open", Echo());
  struct Case {
    const char* method;
    bool elevated;
    bool served;
  } cases[] = {
      {"Test.Guarded", false, false},
      {"Test.Guarded", true, true},
      {"Test.Open", false, true},
      {"Test.Open", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.elevated ? " elevated" : " not elevated"));
    auto pair = MemoryPair({.known = true, .elevated = c.elevated, .user = "someone"});
    std::deque<ScriptedListener::Step> steps;
    steps.push_back({false, std::move(pair.server)});
    auto listener = std::make_unique<ScriptedListener>(std::move(steps));
    auto* script = listener.get();
    RpcServer server(methods);
    std::thread serving([&] { server.Serve(std::move(listener)); });
    ASSERT_TRUE(rpcclient::WriteFrame(*pair.client, Json{{"id", 1}, {"method", c.method}, {"args", Json::object()}}).ok());
    auto answer = rpcclient::ReadFrame(*pair.client);
    ASSERT_TRUE(answer.ok());
    if (c.served) {
      EXPECT_TRUE(answer->contains("reply"));
    } else {
      EXPECT_EQ((*answer)["error"], kNeedsElevation);
    }
    ASSERT_TRUE(script->WaitDrained());
    server.Shutdown();
    serving.join();
    pair.client->Close();
    EXPECT_TRUE(server.WaitIdle(5s));
  }
}

Json Request(int id, const std::string& method) { return Json{{"id", id}, {"method", method}, {"args", Json::object()}}; }

// True when the other end has let the connection go.
bool ClosedByServer(platform::PipeConn& client) {
  char b;
  auto r = client.Read(&b, 1);
  return !r.ok() || *r == 0;
}

TEST_F(RpcTransportTest, SilentConnectionsDoNotLockOutACaller) {
  methods_->Register("Test.Echo", Echo());
  StartServer();
  std::vector<std::unique_ptr<platform::PipeConn>> silent;
  for (int i = 0; i < 200; ++i) {
    auto c = platform::DialPipe(pipe_);
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().Message();
    silent.push_back(std::move(*c));
  }
  RPCClient client;
  auto r = client.ElevateCallWithTimeout("Test.Echo", {{"n", std::int64_t{1}}}, pipe_, 1s);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(*r, "n"), 1);
  EXPECT_LE(server_->Connections(), static_cast<std::size_t>(ServerLimits{}.maxConnectionsPerCaller));
  for (auto& c : silent) c->Close();
}

// A server on in-memory connections, for limits and deadlines under a manual clock.
class BoundedServer {
 public:
  explicit BoundedServer(std::shared_ptr<MethodTable> methods, ServerLimits limits,
                         std::shared_ptr<common::Clock> clock = std::make_shared<common::ManualClock>(),
                         TaskStarter starter = {})
      : server_(std::move(methods), clock, limits, std::move(starter)) {
    auto listener = std::make_unique<QueueListener>();
    listener_ = listener.get();
    serving_ = std::thread([this, l = std::move(listener)]() mutable { server_.Serve(std::move(l)); });
  }
  ~BoundedServer() {
    server_.Stop();
    serving_.join();
  }
  // A new connection from a caller; the client's end.
  std::unique_ptr<platform::PipeConn> Connect(const std::string& user) {
    platform::PipeCaller caller{.known = true, .elevated = true, .pid = 1, .uid = 0, .user = user};
    auto up = std::make_shared<MemoryStream>(), down = std::make_shared<MemoryStream>();
    listener_->Push(std::make_unique<MemoryConn>(up, down, caller));
    return std::make_unique<MemoryConn>(down, up, platform::PipeCaller{});
  }
  RpcServer& server() { return server_; }
  // Waits until the server has taken every pushed connection.
  bool WaitTaken() { return listener_->WaitEmpty(); }

 private:
  class QueueListener : public platform::PipeListener {
   public:
    void Push(std::unique_ptr<platform::PipeConn> c) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(c));
      cv_.notify_all();
    }
    common::Result<std::unique_ptr<platform::PipeConn>> Accept() override {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return common::Error("closed", ErrorKind::kClosed);
      auto c = std::move(queue_.front());
      queue_.pop_front();
      taken_ = queue_.empty();
      cv_.notify_all();
      return c;
    }
    void Close() override {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    bool WaitEmpty() {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, 10s, [&] { return queue_.empty() && taken_; });
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<platform::PipeConn>> queue_;
    bool closed_ = false, taken_ = false;
  };

  RpcServer server_;
  QueueListener* listener_;
  std::thread serving_;
};

template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool WaitTimers(const common::ManualClock& clock, std::size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (clock.PendingTimers() == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(RpcServerBoundsTest, ASilentOrStalledConnectionIsDroppedAfterTheReadDeadline) {
  auto methods = std::make_shared<MethodTable>();
  methods->Register("Test.Echo", Echo());
  Gate gate;
  methods->Register("Test.Slow", [&](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
    gate.Entered();
    gate.Wait();
    return Map{};
  });
  auto clock = std::make_shared<common::ManualClock>();
  const ServerLimits limits{.readDeadline = 10s};
  BoundedServer bs(methods, limits, clock);

  // Silent from the start, and half a request then silence.
  auto silent = bs.Connect("a");
  auto partial = bs.Connect("a");
  ASSERT_TRUE(partial->Write("\0\0\0\x20{\"id\"", 9).ok());
  // Served once, then silent.
  auto served = bs.Connect("a");
  ASSERT_TRUE(rpcclient::WriteFrame(*served, Request(1, "Test.Echo")).ok());
  ASSERT_TRUE(rpcclient::ReadFrame(*served).ok());
  // A call runs past the deadline: the connection is kept for its answer.
  auto busy = bs.Connect("a");
  ASSERT_TRUE(rpcclient::WriteFrame(*busy, Request(2, "Test.Slow")).ok());
  ASSERT_TRUE(gate.WaitEntered(1));
  ASSERT_TRUE(bs.WaitTaken());
  // The three idle connections have their deadline set.
  ASSERT_TRUE(WaitTimers(*clock, 3));

  clock->Advance(9s);
  EXPECT_EQ(bs.server().Connections(), 4u);
  clock->Advance(1s);
  EXPECT_TRUE(ClosedByServer(*silent));
  EXPECT_TRUE(ClosedByServer(*partial));
  EXPECT_TRUE(ClosedByServer(*served));
  gate.Open();
  auto answer = rpcclient::ReadFrame(*busy);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ((*answer)["id"], 2);
  // Idle again from its answer on: one more deadline.
  ASSERT_TRUE(WaitTimers(*clock, 1));
  clock->Advance(10s);
  EXPECT_TRUE(ClosedByServer(*busy));
  EXPECT_TRUE(bs.server().WaitIdle(5s));
}

TEST(RpcServerBoundsTest, RequestsInFlightAreCappedPerCaller) {
  auto methods = std::make_shared<MethodTable>();
  Gate gate;
  methods->Register("Test.Slow", [&](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
    gate.Entered();
    gate.Wait();
    return Map{};
  });
  BoundedServer bs(methods, {.maxRequestsPerCaller = 2});
  auto a1 = bs.Connect("a"), a2 = bs.Connect("a"), b = bs.Connect("b");
  ASSERT_TRUE(rpcclient::WriteFrame(*a1, Request(1, "Test.Slow")).ok());
  ASSERT_TRUE(rpcclient::WriteFrame(*a1, Request(2, "Test.Slow")).ok());
  ASSERT_TRUE(gate.WaitEntered(2));
  // A third of the same caller, on another connection: refused at once.
  ASSERT_TRUE(rpcclient::WriteFrame(*a2, Request(3, "Test.Slow")).ok());
  auto refused = rpcclient::ReadFrame(*a2);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ((*refused)["id"], 3);
  EXPECT_EQ((*refused)["error"], kTooManyRequests);
  // Another caller is not held back.
  ASSERT_TRUE(rpcclient::WriteFrame(*b, Request(4, "Test.Slow")).ok());
  ASSERT_TRUE(gate.WaitEntered(3));
  gate.Open();
  for (auto* c : {a1.get(), a1.get(), b.get()}) {
    auto answer = rpcclient::ReadFrame(*c);
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer->contains("reply"));
  }
  // Once answered, the caller may call again.
  ASSERT_TRUE(rpcclient::WriteFrame(*a2, Request(5, "Test.Slow")).ok());
  auto again = rpcclient::ReadFrame(*a2);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->contains("reply"));
}

// A request frame of exactly n bytes: {"args":{"p":["text","xxx..."]},"id":id,"method":method}.
std::string FrameOfSize(std::size_t n, int id, const std::string& method) {
  const std::string head = "{\"args\":{\"p\":[\"text\",\"", tail = "\"]},\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"}";
  std::string body = head + std::string(n - head.size() - tail.size(), 'x') + tail;
  std::string frame(4, '\0');
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  return frame + body;
}

TEST(RpcServerBoundsTest, RequestFramesPastOneMebibyteAreRefusedUnread) {
  auto methods = std::make_shared<MethodTable>();
  methods->Register("Test.Echo", Echo());
  BoundedServer bs(methods, {});
  // The largest accepted frame is served.
  auto fits = bs.Connect("a");
  const std::string whole = FrameOfSize(1u << 20, 1, "Test.Echo");
  ASSERT_TRUE(fits->Write(whole.data(), whole.size()).ok());
  auto answer = rpcclient::ReadFrame(*fits);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_TRUE(answer->contains("reply")) << answer->dump().substr(0, 300);
  // One byte more: only the length is sent, and the server closes without waiting for the rest.
  auto over = bs.Connect("a");
  const std::string len = FrameOfSize((1u << 20) + 1, 2, "Test.Echo").substr(0, 4);
  ASSERT_TRUE(over->Write(len.data(), len.size()).ok());
  EXPECT_TRUE(ClosedByServer(*over));
  EXPECT_EQ(bs.server().BudgetInUse(), 0u);
}

TEST(RpcServerBoundsTest, OneBudgetForLargeRequestsOfAllCallersAndOthersAreServedMeanwhile) {
  auto methods = std::make_shared<MethodTable>();
  Gate gate;
  std::atomic<int> held{0};
  methods->Register("Test.Hold", [&](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
    ++held;
    gate.Wait(30s);
    return Map{};
  });
  methods->Register("Test.Echo", Echo());
  const ServerLimits limits{.requestBudgetBytes = 16u << 20, .readDeadline = 60s};
  BoundedServer bs(methods, limits);
  // One caller: 32 connections at once, each with the largest frame accepted.
  std::vector<std::unique_ptr<platform::PipeConn>> big;
  for (int i = 0; i < 32; ++i) {
    big.push_back(bs.Connect("attacker"));
    const std::string f = FrameOfSize(1u << 20, i, "Test.Hold");
    ASSERT_TRUE(big.back()->Write(f.data(), f.size()).ok());
  }
  // Half the budget is the most one caller holds: two frames of 1 MiB (charged 4 MiB each).
  ASSERT_TRUE(WaitUntil([&] { return held.load() == 2; }));
  EXPECT_EQ(bs.server().BudgetInUse(), 8u << 20);
  // Another caller is answered meanwhile, small and large calls alike.
  auto other = bs.Connect("desktop");
  for (int i = 0; i < 3; ++i) {
    const std::string f = FrameOfSize(i == 0 ? (1u << 20) : 200, 100 + i, "Test.Echo");
    ASSERT_TRUE(other->Write(f.data(), f.size()).ok());
    auto answer = rpcclient::ReadFrame(*other);
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    EXPECT_EQ((*answer)["id"], 100 + i);
    EXPECT_TRUE(answer->contains("reply"));
  }
  gate.Open();
  for (auto& c : big) {
    auto answer = rpcclient::ReadFrame(*c);
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    EXPECT_TRUE(answer->contains("reply"));
  }
  EXPECT_EQ(held.load(), 32);
  EXPECT_LE(bs.server().BudgetPeak(), limits.requestBudgetBytes);
  ASSERT_TRUE(WaitUntil([&] { return bs.server().BudgetInUse() == 0; }));
}

TEST(RpcServerBoundsTest, RequestsInFlightAreCappedForAllCallersWithLongPollsApart) {
  auto methods = std::make_shared<MethodTable>();
  Gate gate;
  methods->Register("Test.Slow", [&](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
    gate.Entered();
    gate.Wait();
    return Map{};
  });
  methods->Register("Test.Wait", [&](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
    gate.Entered();
    gate.Wait();
    return Map{};
  });
  BoundedServer bs(methods, {.maxRequestsPerCaller = 4, .maxRequests = 6, .maxLongPolls = 2, .longPolls = {"Test.Wait"}});
  // Many callers, each under its own cap, together at the server's.
  std::vector<std::unique_ptr<platform::PipeConn>> conns;
  for (int i = 0; i < 6; ++i) {
    conns.push_back(bs.Connect("user" + std::to_string(i % 3)));
    ASSERT_TRUE(rpcclient::WriteFrame(*conns.back(), Request(i, "Test.Slow")).ok());
  }
  ASSERT_TRUE(gate.WaitEntered(6));
  auto late = bs.Connect("user9");
  ASSERT_TRUE(rpcclient::WriteFrame(*late, Request(50, "Test.Slow")).ok());
  auto refused = rpcclient::ReadFrame(*late);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ((*refused)["error"], kServerBusy);
  // Long polls are counted apart: two still run, a third is refused.
  ASSERT_TRUE(rpcclient::WriteFrame(*late, Request(51, "Test.Wait")).ok());
  auto poll2 = bs.Connect("user8");
  ASSERT_TRUE(rpcclient::WriteFrame(*poll2, Request(52, "Test.Wait")).ok());
  ASSERT_TRUE(gate.WaitEntered(8));
  auto poll3 = bs.Connect("user7");
  ASSERT_TRUE(rpcclient::WriteFrame(*poll3, Request(53, "Test.Wait")).ok());
  auto refusedPoll = rpcclient::ReadFrame(*poll3);
  ASSERT_TRUE(refusedPoll.ok());
  EXPECT_EQ((*refusedPoll)["error"], kServerBusy);
  // Threads: one per connection being served and one per running call, no more.
  EXPECT_LE(bs.server().Workers(), 9u + 8u + 1u);
  gate.Open();
  for (auto& c : conns) EXPECT_TRUE(rpcclient::ReadFrame(*c).ok());
  // Idle workers end: a few stay for the next calls.
  for (auto& c : conns) c->Close();
  late->Close();
  poll2->Close();
  poll3->Close();
  ASSERT_TRUE(bs.server().WaitIdle(5s));
  EXPECT_TRUE(WaitUntil([&] { return bs.server().Workers() <= 8u; })) << bs.server().Workers();
}

TEST(RpcServerBoundsTest, AtTheConnectionCapTheLongestIdleGoesAndBusyOnesStay) {
  auto methods = std::make_shared<MethodTable>();
  methods->Register("Test.Echo", Echo());
  struct Case {
    const char* name;
    ServerLimits limits;
    std::vector<std::string> users;  // the connections in order; the last one arrives at the cap
    std::vector<bool> busy;          // which of the earlier ones run a call
    int dropped;                     // index of the one that goes; -1: the newcomer is refused
  } cases[] = {
      {"all callers: oldest idle goes", {.maxConnections = 3}, {"a", "b", "c", "d"}, {false, false, false}, 0},
      {"all callers: busy ones are skipped", {.maxConnections = 3}, {"a", "b", "c", "d"}, {true, false, false}, 1},
      {"one caller: its own oldest idle goes", {.maxConnectionsPerCaller = 2}, {"b", "a", "a", "a"}, {false, false, false}, 1},
      {"every connection busy: the newcomer is refused", {.maxConnections = 3}, {"a", "b", "c", "d"}, {true, true, true}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate caseGate;
    methods->Register("Test.Slow", [&](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
      caseGate.Entered();
      caseGate.Wait();
      return Map{};
    });
    BoundedServer bs(methods, c.limits);
    std::vector<std::unique_ptr<platform::PipeConn>> conns;
    int busy = 0;
    for (std::size_t i = 0; i + 1 < c.users.size(); ++i) {
      conns.push_back(bs.Connect(c.users[i]));
      if (c.busy[i]) {
        ASSERT_TRUE(rpcclient::WriteFrame(*conns.back(), Request(static_cast<int>(i), "Test.Slow")).ok());
        ASSERT_TRUE(caseGate.WaitEntered(++busy));
      } else {
        // Served once, so that the idle order is the order of the list.
        ASSERT_TRUE(rpcclient::WriteFrame(*conns.back(), Request(static_cast<int>(i), "Test.Echo")).ok());
        ASSERT_TRUE(rpcclient::ReadFrame(*conns.back()).ok());
      }
    }
    conns.push_back(bs.Connect(c.users.back()));
    ASSERT_TRUE(bs.WaitTaken());
    auto& newcomer = conns.back();
    ASSERT_TRUE(rpcclient::WriteFrame(*newcomer, Request(99, "Test.Echo")).ok());
    if (c.dropped < 0) {
      EXPECT_TRUE(ClosedByServer(*newcomer));
    } else {
      auto answer = rpcclient::ReadFrame(*newcomer);
      ASSERT_TRUE(answer.ok()) << answer.error().Message();
      EXPECT_EQ((*answer)["id"], 99);
      EXPECT_TRUE(ClosedByServer(*conns[static_cast<std::size_t>(c.dropped)]));
    }
    caseGate.Open();
    for (std::size_t i = 0; i + 1 < conns.size(); ++i) {
      if (!c.busy[i]) continue;
      auto answer = rpcclient::ReadFrame(*conns[i]);
      ASSERT_TRUE(answer.ok()) << "busy connection " << i << " lost its answer";
      EXPECT_TRUE(answer->contains("reply"));
    }
  }
}

TEST(RpcServerBoundsTest, AFailureToStartATaskAnswersThatRequestAndServingGoesOn) {
  auto methods = std::make_shared<MethodTable>();
  methods->Register("Test.Echo", Echo());
  methods->Register("Test.Heavy", Echo());
  std::atomic<int> connectionFailures{1};
  TaskStarter starter = [&](common::TaskGroup& group, std::string name, std::function<void(std::stop_token)> fn) {
    // Compared as a view: GCC 12 at -O2 takes std::string == literal here for a read of uninitialised memory.
    const std::string_view n = name;
    if (n == "RPC Test.Heavy") return false;
    if (n == "RPC connection" && connectionFailures.fetch_sub(1) > 0) return false;
    return group.Start(std::move(name), std::move(fn));
  };
  BoundedServer bs(methods, {}, std::make_shared<common::ManualClock>(), starter);
  // The first connection finds no thread: it is closed, and the accept loop goes on.
  auto first = bs.Connect("a");
  EXPECT_TRUE(ClosedByServer(*first));
  auto c = bs.Connect("a");
  ASSERT_TRUE(rpcclient::WriteFrame(*c, Request(1, "Test.Heavy")).ok());
  auto failed = rpcclient::ReadFrame(*c);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ((*failed)["error"], "cannot start a task for Test.Heavy");
  ASSERT_TRUE(rpcclient::WriteFrame(*c, Request(2, "Test.Echo")).ok());
  auto served = rpcclient::ReadFrame(*c);
  ASSERT_TRUE(served.ok());
  EXPECT_EQ((*served)["id"], 2);
  EXPECT_TRUE(served->contains("reply"));
}

TEST(RpcServerBoundsTest, StopDropsIdleConnectionsAndJoinsOnceRunningCallsHaveAnswered) {
  auto methods = std::make_shared<MethodTable>();
  Gate gate;
  std::atomic<bool> finished{false};
  methods->Register("Test.Slow", [&](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
    gate.Entered();
    gate.Wait();
    finished = true;
    return Map{};
  });
  auto bs = std::make_unique<BoundedServer>(methods, ServerLimits{});
  auto idle = bs->Connect("a");
  auto busy = bs->Connect("b");
  ASSERT_TRUE(rpcclient::WriteFrame(*busy, Request(1, "Test.Slow")).ok());
  ASSERT_TRUE(gate.WaitEntered(1));
  auto stopped = std::async(std::launch::async, [&] { bs->server().Stop(); });
  EXPECT_TRUE(ClosedByServer(*idle));
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  gate.Open();
  stopped.get();
  EXPECT_TRUE(finished);
  auto answer = rpcclient::ReadFrame(*busy);
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->contains("reply"));
  EXPECT_EQ(bs->server().Connections(), 0u);
  bs.reset();
}

TEST(RpcServerBoundsTest, ATakenPipeNameIsTriedAgainUntilItIsFree) {
  auto clock = std::make_shared<RecordingClock>();
  RpcServer server(std::make_shared<MethodTable>(), clock);
  int attempts = 0;
  std::atomic<ScriptedListener*> script{nullptr};
  auto listen = [&](const std::string&) -> common::Result<std::unique_ptr<platform::PipeListener>> {
    if (++attempts <= 7) return common::Error("pipe is already served", ErrorKind::kExists);
    auto l = std::make_unique<ScriptedListener>(std::deque<ScriptedListener::Step>{});
    script = l.get();
    return std::unique_ptr<platform::PipeListener>(std::move(l));
  };
  std::promise<common::Status> result;
  std::thread serving([&] { result.set_value(server.ListenAndServe(R"(\\.\pipe\lumarest-rpc-test-taken)", listen)); });
  for (int i = 0; i < 500 && !script; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(script.load());
  ASSERT_TRUE(script.load()->WaitDrained());
  server.Shutdown();
  serving.join();
  EXPECT_TRUE(result.get_future().get().ok());
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(clock->Sleeps(), (std::vector<ms>{ms(1000), ms(2000), ms(4000), ms(8000), ms(16000), ms(30000), ms(30000)}));

  // Any other failure to listen is returned at once.
  RpcServer other(std::make_shared<MethodTable>(), clock);
  auto st = other.ListenAndServe("x", [](const std::string&) -> common::Result<std::unique_ptr<platform::PipeListener>> {
    return common::Error("pipe folder must be a folder that only this user can write", ErrorKind::kDenied);
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Kind(), ErrorKind::kDenied);
}

}  // namespace
}  // namespace lumarest::daemonrpc
