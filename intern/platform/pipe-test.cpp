#include "intern/platform/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <sddl.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "intern/platform/file.h"
#include "intern/platform/pipe-identity.h"
#include "intern/platform/pipe-identity.h"
#include "intern/platform/platform.h"

namespace lumarest::platform {
namespace {

using common::ErrorKind;

std::string RandomHex() {
  unsigned char b[6];
  EXPECT_TRUE(RandomBytes(b, sizeof(b)).ok());
  std::string s;
  for (unsigned char c : b) {
    char h[3];
    std::snprintf(h, sizeof(h), "%02x", c);
    s += h;
  }
  return s;
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = RandomHex();
#ifndef _WIN32
    dir_ = JoinPath(TempDir(), "lumarest-pipe-test-" + id_);
    ASSERT_TRUE(SetEnv("LUMAREST_PIPE_DIR", dir_));
#endif
    name_ = std::string(kPipePrefix) + "lumarest-test-" + id_;
  }
  void TearDown() override {
#ifndef _WIN32
    std::filesystem::remove_all(dir_);
    UnsetEnv("LUMAREST_PIPE_DIR");
#endif
  }
  std::string id_, dir_, name_;
};

std::string ReadAll(PipeConn& c, std::size_t n) {
  std::string out;
  char buf[64];
  while (out.size() < n) {
    auto r = c.Read(buf, sizeof(buf));
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

TEST_F(PipeTest, ClientAndServerExchangeBytesAndTheServerKnowsTheCaller) {
  auto l = ListenPipe(name_);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto server = std::async(std::launch::async, [&] {
    auto c = (*l)->Accept();
    EXPECT_TRUE(c.ok());
    if (!c) return PipeCaller{};
    EXPECT_EQ(ReadAll(**c, 5), "hello");
    EXPECT_TRUE((*c)->Write("world", 5).ok());
    return (*c)->Caller();
  });
  auto c = DialPipe(name_);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE((*c)->Write("hello", 5).ok());
  EXPECT_EQ(ReadAll(**c, 5), "world");
  PipeCaller caller = server.get();
  EXPECT_TRUE(caller.known);
#ifndef _WIN32
  EXPECT_EQ(caller.uid, static_cast<std::int64_t>(::geteuid()));
  EXPECT_EQ(caller.pid, static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(caller.elevated, ::geteuid() == 0);
#endif
  // The server's end went away: the client reads the end of the stream.
  char b;
  auto r = (*c)->Read(&b, 1);
  EXPECT_TRUE(r.ok() && *r == 0);
}

TEST_F(PipeTest, DialingANameNobodyServesIsNotExist) {
  auto start = std::chrono::steady_clock::now();
  auto c = DialPipe(name_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Kind(), ErrorKind::kNotExist);
  EXPECT_EQ(c.error().Message(), "open " + name_ + ": The system cannot find the file specified.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(PipeTest, ASecondServerForTheSameNameIsRefused) {
  auto first = ListenPipe(name_);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = ListenPipe(name_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Kind(), ErrorKind::kExists);
  // Once the first is gone the name is free again.
  first->reset();
  auto third = ListenPipe(name_);
  EXPECT_TRUE(third.ok()) << third.error().Message();
}

TEST_F(PipeTest, CloseWakesABlockedAcceptAndABlockedRead) {
  auto l = ListenPipe(name_);
  ASSERT_TRUE(l.ok());
  auto accept = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*l)->Close();
  auto r = accept.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), ErrorKind::kClosed);

  auto l2 = ListenPipe(name_ + "-2");
  ASSERT_TRUE(l2.ok());
  auto served = std::async(std::launch::async, [&] { return (*l2)->Accept(); });
  auto c = DialPipe(name_ + "-2");
  ASSERT_TRUE(c.ok());
  auto s = served.get();
  ASSERT_TRUE(s.ok());
  auto read = std::async(std::launch::async, [&] {
    char b;
    return (*c)->Read(&b, 1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*c)->Close();
  auto rr = read.get();
  ASSERT_FALSE(rr.ok());
  EXPECT_EQ(rr.error().Kind(), ErrorKind::kClosed);
}

TEST_F(PipeTest, ServesSeveralClientsAtOnce) {
  auto l = ListenPipe(name_);
  ASSERT_TRUE(l.ok());
  auto server = std::async(std::launch::async, [&] {
    std::vector<std::unique_ptr<PipeConn>> accepted;
    for (int i = 0; i < 3; ++i) {
      auto s = (*l)->Accept();
      if (!s) break;
      accepted.push_back(std::move(*s));
    }
    return accepted;
  });
  std::vector<std::unique_ptr<PipeConn>> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = DialPipe(name_);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    clients.push_back(std::move(*c));
  }
  auto accepted = server.get();
  ASSERT_EQ(accepted.size(), 3u);
  // Each connection is its own stream.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clients[i]->Write(std::to_string(i).data(), 1).ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadAll(*accepted[i], 1), std::to_string(i));
}

TEST(PipeServerCheckTest, OnlyTheExpectedAccountPasses) {
  const std::string pipe = R"(\\.\pipe\lumarest-agent)";
  PipeServerFacts rootServer{.known = true, .pid = 10, .uid = 0, .user = "0", .folderKnown = true, .folderUid = 0};
  PipeServerFacts squatter = rootServer;
  squatter.uid = 65534;
  squatter.user = "65534";
  PipeServerFacts squatterFolder = rootServer;
  squatterFolder.folderUid = 65534;
  PipeServerFacts openFolder = rootServer;
  openFolder.folderOpen = true;
  PipeServerFacts noFolder = rootServer;
  noFolder.folderKnown = false;
  PipeServerFacts unknownServer = rootServer;
  unknownServer.known = false;

  PipeServerFacts system{.known = true, .pid = 20, .user = kLocalSystemSid};
  PipeServerFacts winUser{.known = true, .pid = 21, .user = "S-1-5-21-1-2-3-1001"};
  // A caller that may not open the server's token sees only the pipe's owner and session.
  PipeServerFacts sessionZeroSystemOwner{.pid = 22, .owner = kLocalSystemSid, .session = 0};
  PipeServerFacts sessionZeroAdminOwner{.pid = 22, .owner = kAdministratorsSid, .session = 0};
  PipeServerFacts userSessionSystemOwner{.pid = 23, .owner = kLocalSystemSid, .session = 1};
  PipeServerFacts sessionZeroUserOwner{.pid = 24, .owner = "S-1-5-21-1-2-3-1001", .session = 0};
  PipeServerFacts nothingKnown{};

  const ExpectedPipeServer onLinux{.uid = 0, .sid = std::nullopt};
  const ExpectedPipeServer onWindows{.uid = std::nullopt, .sid = kLocalSystemSid};
  const ExpectedPipeServer nobody{.uid = 65534, .sid = std::nullopt};
  struct Case {
    const char* name;
    PipeServerFacts facts;
    ExpectedPipeServer want;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"root server in root's folder", rootServer, onLinux, ""},
      {"server of another user", squatter, onLinux, "it is served by user 65534 (process 10), not by user 0"},
      {"folder of another user", squatterFolder, onLinux, "its folder is owned by user 65534, not by user 0 alone"},
      {"folder others may write", openFolder, onLinux, "its folder is owned by user 0 and others may write it"},
      {"folder unreadable", noFolder, onLinux, "its folder cannot be checked"},
      {"server unidentified", unknownServer, onLinux, "its server cannot be identified"},
      {"an injected account", squatter, nobody, "its folder is owned by user 0, not by user 65534 alone"},
      {"local system", system, onWindows, ""},
      {"an ordinary user", winUser, onWindows,
       "it is served by user S-1-5-21-1-2-3-1001 (process 21), not by the local system account"},
      {"no token, system-owned pipe in session 0", sessionZeroSystemOwner, onWindows, ""},
      {"no token, admin-owned pipe in session 0", sessionZeroAdminOwner, onWindows, ""},
      {"no token, system-owned pipe in a user session", userSessionSystemOwner, onWindows,
       "its server cannot be identified as the local system account (owner S-1-5-18, session 1)"},
      {"no token, user-owned pipe in session 0", sessionZeroUserOwner, onWindows,
       "its server cannot be identified as the local system account (owner S-1-5-21-1-2-3-1001, session 0)"},
      {"nothing known", nothingKnown, onWindows,
       "its server cannot be identified as the local system account (owner unknown, session -1)"},
      {"no expectation", nothingKnown, ExpectedPipeServer{}, ""},
  };
  for (const auto& c : cases) {
    auto st = CheckPipeServer(pipe, c.facts, c.want);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.Message();
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Kind(), ErrorKind::kDenied) << c.name;
    EXPECT_EQ(st.Message().rfind("refusing to use " + pipe + ": ", 0), 0u) << c.name << ": " << st.Message();
    EXPECT_NE(st.Message().find(c.refusal), std::string::npos) << c.name << ": " << st.Message();
  }
}

#ifdef _WIN32
std::string OwnUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint64_t> buf((size + 7) / 8);
  std::string out;
  if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      for (const wchar_t* p = text; *p; ++p) out += static_cast<char>(*p);
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}
#endif

TEST_F(PipeTest, TheClientLearnsWhoServesThePipe) {
  auto l = ListenPipe(name_);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto c = DialPipe(name_);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  PipeServerFacts f = (*c)->Server();
#ifdef _WIN32
  EXPECT_EQ(f.pid, static_cast<std::int64_t>(GetCurrentProcessId()));
  // This process serves the pipe: its own token can be read, and decides.
  ASSERT_TRUE(f.known);
  EXPECT_EQ(f.user, OwnUserSid());
  EXPECT_TRUE(CheckPipeServer(name_, f, {.uid = std::nullopt, .sid = f.user}).ok());
  if (f.user != kLocalSystemSid) {
    EXPECT_FALSE(CheckPipeServer(name_, f, LocalSystemServer()).ok());
  }
#else
  EXPECT_TRUE(f.known);
  EXPECT_EQ(f.pid, static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(f.uid, static_cast<std::int64_t>(::geteuid()));
  EXPECT_TRUE(f.folderKnown);
  EXPECT_EQ(f.folderUid, static_cast<std::int64_t>(::geteuid()));
  EXPECT_FALSE(f.folderOpen);
  EXPECT_TRUE(CheckPipeServer(name_, f, {.uid = ::geteuid(), .sid = std::nullopt}).ok());
#endif
  // The accepting side learns nothing of a server.
  auto a = (*l)->Accept();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->Server().pid, -1);
  const std::string holder = DescribePipeServer(name_);
  EXPECT_EQ(holder.rfind("process ", 0), 0u) << holder;
}

#ifndef _WIN32
TEST_F(PipeTest, StaleSocketIsRefusedForClientsAndReplacedByANewServer) {
  ASSERT_TRUE(CreateDirectories(dir_, 0755).ok());
  auto path = PipeSocketPath(name_);
  ASSERT_TRUE(path.ok());
  // A socket file nobody accepts on, as a crashed server leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path->c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  auto c = DialPipe(name_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Kind(), ErrorKind::kRefused);
  EXPECT_NE(c.error().Message().find("connection refused"), std::string::npos);

  auto l = ListenPipe(name_);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_TRUE(DialPipe(name_).ok());
  // Every local user may connect.
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // The server leaves no name behind.
  l->reset();
  EXPECT_EQ(DialPipe(name_).error().Kind(), ErrorKind::kNotExist);
}

TEST_F(PipeTest, AFolderOthersMayWriteIsRefused) {
  ASSERT_TRUE(CreateDirectories(dir_, 0755).ok());
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  auto l = ListenPipe(name_);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Kind(), ErrorKind::kDenied);
}

TEST_F(PipeTest, NamesMapIntoThePipeFolderOnly) {
  struct Case {
    std::string pipe;
    bool ok;
  } cases[] = {
      {R"(\\.\pipe\lumarest-agent)", true}, {R"(\\.\pipe\a.b_c-1)", true}, {R"(\\.\pipe\)", false},
      {R"(\\.\pipe\..)", false},           {R"(\\.\pipe\a/b)", false},    {"lumarest-agent", false},
  };
  for (const auto& c : cases) {
    auto p = PipeSocketPath(c.pipe);
    EXPECT_EQ(p.ok(), c.ok) << c.pipe;
    if (p.ok()) {
      EXPECT_EQ(DirName(*p), dir_) << c.pipe;
    }
  }
}
#endif

}  // namespace
}  // namespace lumarest::platform
