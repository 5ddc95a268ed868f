#include "intern/wireguard/tunnel-service/tunnel-service.h"

#include <gtest/gtest.h>

#include "intern/platform/platform.h"
#include "intern/platform/process.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "intern/logging/logging.h"
#include "intern/platform/file.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumarest::tunnelservice {
namespace {

class Recorder : public StatusReporter {
 public:
  void Report(const ServiceStatus& s) override {
    std::lock_guard lock(mu);
    seen.push_back(s);
  }
  std::vector<ServiceStatus> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<ServiceStatus> seen;
};

const ServiceStatus kStartPending{State::kStartPending, false};
const ServiceStatus kRunning{State::kRunning, true};
const ServiceStatus kStopPending{State::kStopPending, false};
const ServiceStatus kStopped{State::kStopped, false};

// A tunnel library call that runs until the test releases it; the call owns what it touches, as it
// may outlive the test's frame.
struct BlockingTunnel {
  struct Shared {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    std::shared_future<void> hasStarted = started.get_future().share();
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  std::function<void()> Fn() {
    return [s = s] {
      s->started.set_value();
      s->released.wait();
    };
  }
  void WaitStarted() { s->hasStarted.wait(); }
  void Release() { s->release.set_value(); }
};

TEST(TunnelServiceTest, StopControlReportsStopPendingThenStoppedWithoutWaitingForTheLibrary) {
  for (auto control : {kControlStop, kControlShutdown}) {
    auto queue = std::make_shared<ControlQueue>();
    Recorder rec;
    BlockingTunnel tunnel;
    queue->Push({control, {}});
    auto [flag, code] = Execute("lwg0", queue, rec, tunnel.Fn());
    EXPECT_FALSE(flag);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(rec.Seen(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, kStopped}));
    tunnel.WaitStarted();
    tunnel.Release();  // the library task ends later, on the queue it shares
  }
}

TEST(TunnelServiceTest, UnexpectedControlsAreLoggedAndInterrogateReportsTheCurrentStatus) {
  std::vector<std::string> lines;
  std::mutex mu;
  logging::SetSinkForTest([&](const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  });
  auto queue = std::make_shared<ControlQueue>();
  Recorder rec;
  queue->Push({7, {}});
  queue->Push({kControlInterrogate, kRunning});
  queue->Push({kControlStop, {}});
  BlockingTunnel tunnel;
  Execute("lwg0", queue, rec, tunnel.Fn());
  tunnel.Release();
  logging::ResetForTest();
  EXPECT_EQ(rec.Seen(), (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning, kStopPending, kStopped}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[E] wireguard - unexpected control request #7"), std::string::npos) << lines[0];
}

TEST(TunnelServiceTest, LibraryReturningByItselfReportsStopped) {
  auto queue = std::make_shared<ControlQueue>();
  Recorder rec;
  bool ran = false;
  Execute("lwg0", queue, rec, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(rec.Seen(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopped}));
}

TEST(TunnelServiceTest, RoleArgumentsAndServiceName) {
  EXPECT_TRUE(IsTunnelServiceArgs({"/service", "lwg0"}));
  EXPECT_FALSE(IsTunnelServiceArgs({"/Service", "lwg0"}));
  EXPECT_FALSE(IsTunnelServiceArgs({"/service"}));
  EXPECT_FALSE(IsTunnelServiceArgs({"/service", "lwg0", "extra"}));
  EXPECT_FALSE(IsTunnelServiceArgs({}));
  EXPECT_EQ(ServiceName("abc"), "WireGuardTunnel$abc");
}

#ifdef _WIN32
// Under Wine's service manager: a host process started from a console gets no dispatcher
// connection, says so and ends with status 1.
TEST(TunnelServiceDispatcher, StartedFromAConsoleItEndsWithAServiceRunError) {
  const std::string self = ::testing::internal::GetArgvs()[0];
  auto r = platform::RunTool(platform::JoinPath(platform::DirName(self), "tunnel-host-fixture.exe"), {},
                             {.timeout = std::chrono::seconds(60), .combineOutput = true});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_NE(r->out.find("Service run error: "), std::string::npos) << r->out;
}
#endif

#ifndef _WIN32
// The stand-in's key file: private before its first byte, never an existing file or a planted link.
TEST(PrivateTempFile, IsNewExclusiveAndOwnerOnly) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("lumarest-tunnel-tmp-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::umask(0);  // a permissive umask must not widen the file
  auto a = WritePrivateTempFile(dir.string(), "lumarest-lwg0-device", "PrivateKey = k\n");
  auto b = WritePrivateTempFile(dir.string(), "lumarest-lwg0-device", "PrivateKey = k\n");
  ::umask(022);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);
  struct stat st {};
  ASSERT_EQ(::lstat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream in(*a);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "PrivateKey = k");
  // Exclusive creation: a name that exists (here a link to a file of someone else) is refused.
  fs::path victim = dir / "victim";
  { std::ofstream(victim) << "untouched"; }
  fs::path planted = dir / "planted.conf";
  fs::create_symlink(victim, planted);
  auto refused = platform::WriteFileHandle::CreateNew(planted.string(), platform::WriteFileHandle::Access::kPrivate);
  EXPECT_FALSE(refused.ok());
  std::ifstream v(victim);
  std::getline(v, line);
  EXPECT_EQ(line, "untouched");
  fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace lumarest::tunnelservice
