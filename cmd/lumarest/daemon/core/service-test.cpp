#include "cmd/lumarest/daemon/core/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cmd/lumarest/daemon/core/daemon-test-support.h"
#include "cmd/lumarest/daemon/routes/all-traffic-pause.h"
#include "intern/platform/registry.h"
#include "intern/platform/service-manager.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace lumarest::daemon {
namespace {

// A listener of some other program on 127.0.0.1.
class Listener {
 public:
  Listener() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
#ifdef _WIN32
    closesocket(fd_);
#else
    close(fd_);
#endif
  }
  int Port() const { return port_; }

 private:
#ifdef _WIN32
  SOCKET fd_;
#else
  int fd_;
#endif
  int port_ = 0;
};

using ServiceTest = testing::ServiceFixture;

TEST_F(ServiceTest, AnyListenerOnThePortRefusesTheStart) {
  int port;
  {
    Listener other;
    port = other.Port();
    auto st = CheckSingleInstance(port);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.Message(), "another Lumarest agent is already running (port " + std::to_string(port) +
                                " in use) - stop it with 'lumarest agent stop'");
  }
  EXPECT_TRUE(CheckSingleInstance(port).ok());
}

TEST_F(ServiceTest, TriggerSyncWithoutARunningProgramDoesNothing) {
  SetRunningProgram(nullptr);
  TriggerSync();
  auto p = std::make_shared<Program>();
  SetRunningProgram(p);
  TriggerSync();
  TriggerSync();
  EXPECT_EQ(p->Requests()->Deadline(), common::TimePoint{});
  // One pending request: a second one is absorbed.
  EXPECT_FALSE(p->Requests()->TrySend());
}

// The console's listener and the program's watcher both receive a Ctrl+C; whichever acts first,
// the request is reported once and the stop signal closed.
TEST_F(ServiceTest, AnInterruptSeenByTwoListenersIsReportedOnce) {
  auto p = std::make_shared<Program>();
  SetRunningProgram(p);
  const auto exit = p->ExitToken();
  p->Interrupted("interrupt");
  p->Interrupted("interrupt");
  EXPECT_TRUE(exit.stop_requested());
  EXPECT_EQ(RunningProgram(), nullptr);
  int reported = 0, graceful = 0;
  for (const auto& l : Lines()) {
    reported += l.find("shutdown - system - received signal interrupt") != std::string::npos;
    graceful += l.find("Shutting down gracefully") != std::string::npos;
  }
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(graceful, 1);
}

TEST_F(ServiceTest, ADesktopProgramThatDoesNotRunIsNoError) {
  NotifyUIofChange();
  EXPECT_EQ(desktop_->appCalls, 1);
  EXPECT_FALSE(Logged("sync - "));
}

TEST_F(ServiceTest, SetupConfigDirCreatesTheDataFolderAndTheConfiguration) {
  std::filesystem::remove_all(config::Dirs().configDir);
  models::ResetConfigManagerForTest();
  EXPECT_TRUE(SetupConfigDir().ok());
  EXPECT_TRUE(std::filesystem::is_directory(config::Dirs().configDir));
  EXPECT_TRUE(std::filesystem::exists(config::Dirs().configFile));
}

#ifndef _WIN32
std::string ReadState(const std::filesystem::path& root, const std::string& name) {
  std::ifstream in(root / "state" / name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The verbs against the simulated service table that sc.exe shares.
TEST_F(ServiceTest, VerbsInstallQueryAndRemoveTheServiceInTheSharedTable) {
  auto status = Control({"Status"});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, "Unknown");

  auto installed = Control({"INSTALL"});
  ASSERT_TRUE(installed.ok()) << installed.error().Message();
  EXPECT_EQ(*installed, "Stopped");
  std::string table = ReadState(root_, "services.json");
  EXPECT_NE(table.find("\"Lumarest\""), std::string::npos) << table;
  EXPECT_NE(table.find("Lumarest WireGuard Agent"), std::string::npos) << table;
  EXPECT_NE(table.find("\"start\": \"auto\""), std::string::npos) << table;
  auto source = platform::ReadRegValue(platform::SystemRegistry(), platform::RegHive::kLocalMachine,
                                       R"(SYSTEM\CurrentControlSet\Services\EventLog\Application\Lumarest)",
                                       "EventMessageFile");
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(source->text, kEventMessageFile);
  EXPECT_EQ(desktop_->appCalls, 1);

  // Installing over an existing service is a failure the caller sees.
  auto again = Control({"install"});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().Message().find("already exists"), std::string::npos);

  // Stopping a stopped service is refused by the manager.
  EXPECT_FALSE(Control({"stop"}).ok());
  EXPECT_TRUE(Logged("Service control 'stop': "));

  auto removed = Control({"uninstall"});
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_EQ(*removed, "Unknown");
  EXPECT_EQ(ReadState(root_, "services.json").find("\"Lumarest\""), std::string::npos);
  EXPECT_FALSE(platform::ReadRegValue(platform::SystemRegistry(), platform::RegHive::kLocalMachine,
                                      R"(SYSTEM\CurrentControlSet\Services\EventLog\Application\Lumarest)",
                                      "EventMessageFile")
                   .ok());
  // Nothing to uninstall is no failure.
  EXPECT_TRUE(Control({"uninstall"}).ok());
  EXPECT_TRUE(Logged("Service does not exist, nothing to uninstall"));
}

// This test runs in the machine's own network namespace: the service manager refuses to start
// the agent here, and the verb reports it.
TEST_F(ServiceTest, AFailedStartIsReportedToTheCaller) {
  ASSERT_TRUE(Control({"install"}).ok());
  auto started = Control({"start"});
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().Message().find("machine's own network namespace"), std::string::npos)
      << started.error().Message();
  EXPECT_EQ(*Control({"status"}), "Stopped");
}

// The sign-in watcher ends a pause once the gateway answers: start-up gives it the probes' test.
TEST_F(ServiceTest, StartUpGivesThePauseControllerTheConnectionTest) {
  daemonroutes::SetAgentPauseDeps({});
  InstallPauseHooks();
  const auto deps = daemonroutes::AgentPauseDepsForTest();
  ASSERT_TRUE(deps.TestPeer) << "no gateway test wired";
  models::Peer gateway;
  gateway.Name = "gw";
  gateway.NodeID = "n-gw";
  deps.TestPeer(gateway);  // the connection test itself: without a GUID it refuses to run
  EXPECT_TRUE(Logged("gw - no GUID, connection test skipped"));
  daemonroutes::SetAgentPauseDeps({});
}

TEST_F(ServiceTest, AnUnknownVerbPrintsTheUsage) {
  ::testing::internal::CaptureStdout();
  auto r = Control({"bogus"});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "Unknown");
  EXPECT_EQ(out, "usage: lumarest [action]\nvalid actions: start, stop, status, restart, install, uninstall\n");
}
#endif

}  // namespace
}  // namespace lumarest::daemon
