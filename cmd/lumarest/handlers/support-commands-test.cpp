#include "cmd/lumarest/handlers/support-commands.h"

#include <zlib.h>

#include <fstream>

#include "cmd/lumarest/handlers/commands-fixture-test.h"
#include "intern/config/paths.h"
#include "intern/netwk/test-http-server.h"
#include "intern/platform/platform.h"
#include "intern/platform/registry.h"

namespace lumarest::handlers {
namespace {

using namespace std::chrono_literals;

TEST(SanitizeNamePartTest, KeepsOnlyTheNameCharacters) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case c : {Case{"  n-1.a_b  ", "n-1.a_b"}, Case{"a b/c\\d", "abcd"}, Case{"nœud-é", "nud-"},
                       Case{"", ""}, Case{" \t", ""}, Case{"x:y*?<>|", "xy"}})
    EXPECT_EQ(sanitizeNamePart(c.in), c.out) << c.in;
}

#ifndef _WIN32
// The drop stand-in below is the POSIX test server.
std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[65536];
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// 13 November 2026, 11:25:40 UTC.
const common::TimePoint kNow = std::chrono::sys_days{std::chrono::year{2026} / 11 / 13} + 11h + 25min + 40s;

class SupportTest : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    clock_ = std::make_shared<common::ManualClock>(kNow);
    models::Config cfg;
    cfg.NodeID = "n-7 /åx";
    cfg.Build = "";
    cfg.AuthToken = "tok-secret-1";
    WriteConfig(cfg);
    Use(drop_.URL() + "/drop/");
  }
  void TearDown() override {
    SetSupportDepsForTest({});
    CommandsFixture::TearDown();
  }
  void Use(std::string base, std::function<std::string(std::chrono::milliseconds)> report = {}) {
    SetSupportDepsForTest(SupportDeps{.report = std::move(report), .client = {}, .dropBase = std::move(base), .clock = clock_});
  }
  void WriteLog(int lines) {
    std::ofstream f(config::Dirs().agentLogFile, std::ios::binary | std::ios::trunc);
    for (int i = 1; i <= lines; ++i) f << "2026-11-13T11:25:00.000Z [INFO] line " << i << "\n";
  }

  std::shared_ptr<common::ManualClock> clock_;
  netwk::testing::TestHttpServer drop_{[](const netwk::testing::SeenRequest&) {
    return netwk::testing::CannedResponse{200, {}, "  stored, thanks \n"};
  }};
};

TEST_F(SupportTest, LogSendRefusesCountsThatAreNotPositiveWholeNumbers) {
  WriteLog(3);
  for (const char* word : {"0", "-5", "abc", "", "1.5", "12x"}) {
    const auto st = HandleLogSend({word});
    EXPECT_EQ(st.Message(), std::string("log send: expected a line count, got \"") + word + "\"") << word;
  }
  EXPECT_TRUE(drop_.Requests().empty());
}

TEST_F(SupportTest, LogSendUploadsTheLastLinesUnderItsName) {
  WriteLog(300000);
  ASSERT_TRUE(HandleLogSend({" 300000 "}).ok());
  const auto reqs = drop_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  const std::string name = "n-7x-" + config::BuildNumber + "-261113.1125.log.gz";
  EXPECT_EQ(reqs[0].target, "/drop/" + name);
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/gzip");
  EXPECT_EQ(reqs[0].headers.at("user-agent"), "Lumarest-Client/" + config::BuildVersion);
  EXPECT_EQ(reqs[0].headers.at("content-length"), std::to_string(reqs[0].body.size()));
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  const std::string text = Gunzip(reqs[0].body);
  EXPECT_EQ(text.substr(0, text.find('\n')), "2026-11-13T11:25:00.000Z [INFO] line 100001");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200000);
  EXPECT_TRUE(text.ends_with("line 300000\n"));
  const std::string out = Output();
  EXPECT_EQ(out, "Sending 200000 lines (" + std::to_string(reqs[0].body.size() / 1024) + " KB gzipped) as " + name +
                     "\nDrop server: stored, thanks\n");

  // Without a word: 5000 lines; a last line without its end gets one.
  std::ofstream(config::Dirs().agentLogFile, std::ios::app) << "partial";
  ASSERT_TRUE(HandleLogSend({}).ok());
  const std::string again = Gunzip(drop_.Requests().at(1).body);
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 5000);
  EXPECT_TRUE(again.ends_with("line 300000\npartial\n"));
}

TEST_F(SupportTest, AnEmptyOrMissingLogUploadsNothing) {
  const std::string want = "log send: " + config::Dirs().agentLogFile + " is empty or unreadable";
  EXPECT_EQ(HandleLogSend({}).Message(), want);
  EXPECT_NE(Output().find("Error: "), std::string::npos);  // the tail's own line
  std::ofstream(config::Dirs().agentLogFile) << "\n\n";
  EXPECT_EQ(HandleLogSend({"10"}).Message(), want);
  EXPECT_TRUE(drop_.Requests().empty());
}

TEST_F(SupportTest, TheDropServersRefusalAndALongReply) {
  WriteLog(2);
  drop_.SetHandler([](const netwk::testing::SeenRequest&) {
    return netwk::testing::CannedResponse{413, {}, " upload too big \n", "Request Entity Too Large"};
  });
  EXPECT_EQ(HandleLogSend({}).Message(), "log send: 413 Request Entity Too Large: upload too big");
  drop_.SetHandler([](const netwk::testing::SeenRequest&) {
    return netwk::testing::CannedResponse{200, {}, std::string(5000, 'r')};
  });
  Output();
  ASSERT_TRUE(HandleLogSend({}).ok());
  EXPECT_TRUE(Output().ends_with("Drop server: " + std::string(4096, 'r') + "\n"));
  // Nobody listening: the transport's error, under the command's name.
  Use("http://127.0.0.1:1/drop/");
  EXPECT_EQ(HandleLogSend({}).Message().rfind("log send: ", 0), 0u);
}

TEST_F(SupportTest, DoctorSendUploadsTheReportEvenWhenTheDoctorDidNotRun) {
  std::vector<std::chrono::milliseconds> budgets;
  Use(drop_.URL() + "/drop/", [&](std::chrono::milliseconds b) {
    budgets.push_back(b);
    return std::string("lumarest doctor not run: no executable\n");
  });
  ASSERT_TRUE(Run({"doctor", "send"}).ok());
  EXPECT_EQ(budgets, std::vector<std::chrono::milliseconds>{30s});
  const auto reqs = drop_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string name = "n-7x-" + config::BuildNumber + "-261113.1125.doctor.txt.gz";
  EXPECT_EQ(reqs[0].target, "/drop/" + name);
  EXPECT_EQ(Gunzip(reqs[0].body), "lumarest doctor not run: no executable\n");
  EXPECT_EQ(Output(), "Running lumarest doctor...\nSending the doctor report (0 KB gzipped) as " + name +
                          "\nDrop server: stored, thanks\n");
}

TEST_F(SupportTest, EmptyNamePartsAndTheTimeInUTC) {
  models::Config cfg;
  cfg.NodeID = " /// ";
  cfg.Build = "b 42";
  WriteConfig(cfg);
  // The local zone does not matter: the stamp is the UTC one.
  platform::SetEnv("TZ", "America/Los_Angeles");
  EXPECT_EQ(logSendName("doctor"), "unknown-b42-261113.1125.doctor.txt.gz");
  platform::UnsetEnv("TZ");
  clock_->Set(std::chrono::sys_days{std::chrono::year{2031} / 1 / 2} + 3h + 4min + 59s);
  EXPECT_EQ(logSendName("log"), "unknown-b42-310102.0304.log.gz");
  EXPECT_EQ(logSendName("other"), "unknown-b42-310102.0304.log.gz");
}

// Only an https value in the registry moves the drop server; anything else keeps the default.
TEST_F(SupportTest, TheDropBaseFromTheRegistry) {
  // The simulated host's registry, in this test's own folder.
  const auto oldRoot = platform::GetEnv("WINSIM_ROOT");
  platform::SetEnv("WINSIM_ROOT", root_.string());
  struct Restore {
    std::optional<std::string> v;
    ~Restore() { v ? (void)platform::SetEnv("WINSIM_ROOT", *v) : (void)platform::UnsetEnv("WINSIM_ROOT"); }
  } restore{oldRoot};
  const std::string fallback = DropBaseURL();
  EXPECT_EQ(fallback.rfind("https://", 0), 0u);
  EXPECT_EQ(fallback.back(), '/');
  auto key = platform::SystemRegistry().CreateKey(platform::RegHive::kLocalMachine, kDropBaseKey, platform::kRegAll);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  struct Case {
    const char* value;
    std::string want;
  };
  for (const Case& c : {Case{"https://drop.example.test/in", "https://drop.example.test/in/"},
                        Case{" https://drop.example.test/ ", "https://drop.example.test/"},
                        Case{"http://drop.example.test/", fallback}, Case{"ftp://x/", fallback}, Case{"", fallback},
                        Case{"https:///nohost", fallback}}) {
    ASSERT_TRUE((*key)->SetValue(kDropBaseValue, platform::RegValue{.text = c.value}).ok());
    EXPECT_EQ(DropBaseURL(), c.want) << c.value;
  }
  (void)(*key)->DeleteValue(kDropBaseValue);
}

#endif

}  // namespace
}  // namespace lumarest::handlers
