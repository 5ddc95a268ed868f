#include "cmd/lumarest-ui/app/camera/camera.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cmd/lumarest-ui/app/camera/wire.h"
#include "intern/logging/logging.h"
#ifndef _WIN32
#include "intern/netwk/test-http-server.h"
#endif

namespace lumarest::app::camera {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const common::TimePoint kNine = common::TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 12 / 17)) + 9h;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

struct Fixture : ::testing::Test {
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>(kNine);
  std::mutex mu;
  std::vector<std::string> opened, logs;
  std::function<common::Status(const std::string&)> opener = [](const std::string&) { return common::Ok(); };

  void SetUp() override {
    logging::UpdateSettings("debug", {"ui"});
    logging::SetSinkForTest([this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    });
  }
  void TearDown() override { logging::ResetForTest(); }

  Host MakeHost() {
    Host h;
    h.clock = clock.get();
    h.openURL = [this](const std::string& url) {
      {
        std::lock_guard lock(mu);
        opened.push_back(url);
      }
      return opener(url);
    };
    h.random = [](std::size_t n) { return std::string(n, '\x07'); };
    return h;
  }
  std::vector<std::string> LogsWith(const std::string& part) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
};

using PasswordCache = Fixture;

TEST_F(PasswordCache, KeptEightHoursAndForgotten) {
  CameraClient c(MakeHost());
  ASSERT_TRUE(c.LaunchRTSP("cam", 554, "/live", "admin", "pw").ok());
  clock->Set(kNine + 8h);
  EXPECT_EQ(c.CameraPassword("cam"), "pw");
  clock->Set(kNine + 8h + 1s);
  EXPECT_EQ(c.CameraPassword("cam"), "");
  clock->Set(kNine);
  EXPECT_EQ(c.CameraPassword("cam"), "") << "an expired entry is deleted, not hidden";

  ASSERT_TRUE(c.LaunchRTSP("cam", 554, "/live", "admin", "pw2").ok());
  EXPECT_EQ(c.CameraPassword("cam"), "pw2");
  c.ForgetCameraPassword("cam");
  EXPECT_EQ(c.CameraPassword("cam"), "");
  ASSERT_TRUE(c.LaunchRTSP("cam", 554, "/live", "admin", "pw3").ok());
  ASSERT_TRUE(c.LaunchRTSP("cam", 554, "/live", "admin", "").ok());
  EXPECT_EQ(c.CameraPassword("cam"), "") << "a launch without a password forgets the host's";
  EXPECT_EQ(c.CameraPassword("other"), "");
}

using LaunchStream = Fixture;

TEST_F(LaunchStream, UrlsHandedToThePlayer) {
  CameraClient c(MakeHost());
  struct Case {
    std::string host;
    int port;
    std::string path, user, password, want;
  };
  const Case cases[] = {
      {"cam", 554, "/live", "admin", "", "rtsp://admin:@cam/live"},
      {"cam", 8554, "/live", "", "", "rtsp://cam:8554/live"},
      {"10.1.1.5", 554, "/live?channel=1", "a.b", "p@ss:w/rd", "rtsp://a.b:p%40ss%3Aw%2Frd@10.1.1.5/live?channel=1"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.LaunchRTSP(k.host, k.port, k.path, k.user, k.password).ok());
    std::lock_guard lock(mu);
    EXPECT_EQ(opened.back(), k.want);
  }
  EXPECT_EQ(LogsWith("LaunchRTSP rtsp://admin@cam:554/live").size(), 1u);
  EXPECT_TRUE(LogsWith("p@ss").empty());
}

TEST_F(LaunchStream, RefusedBeforeAnythingStarts) {
  CameraClient c(MakeHost());
  struct Case {
    std::string host;
    int port;
    std::string path, user, want;
  };
  const Case cases[] = {
      {"-x", 554, "/live", "", "invalid host \"-x\""},
      {"a_b", 554, "/live", "", "invalid host \"a_b\""},
      {"cam", 0, "/live", "", "invalid port 0"},
      {"cam", 70000, "/live", "", "invalid port 70000"},
      {"cam", 554, "/a/../b", "", "invalid stream path \"/a/../b\""},
      {"cam", 554, "", "", "invalid stream path \"\""},
      {"cam", 554, "/live", "a b", "invalid user \"a b\""},
      {"cam", 554, "/live", "-Fx", "invalid user \"-Fx\""},
  };
  for (const auto& k : cases) {
    auto s = c.LaunchRTSP(k.host, k.port, k.path, k.user, "pw");
    ASSERT_FALSE(s.ok()) << k.want;
    EXPECT_EQ(s.Message(), k.want);
    auto r = c.RTSPCheck(k.host, k.port, k.path, k.user, "pw");
    ASSERT_FALSE(r.ok()) << k.want;
    EXPECT_EQ(r.Message(), k.want);
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(c.CameraPassword("cam"), "");
}

TEST_F(LaunchStream, APlayerErrorNeverShowsThePassword) {
  opener = [](const std::string& url) {
    return common::Status(common::Error("vlc " + url + " failed: p@ss%2Fx, p%40ss%2Fx or p@ss/x"));
  };
  CameraClient c(MakeHost());
  auto s = c.LaunchRTSP("cam", 554, "/live", "admin", "p@ss/x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.Message(), "vlc rtsp://admin:xxxxx@cam/live failed: xxxxx, xxxxx or xxxxx");
  const auto lines = LogsWith("LaunchRTSP rtsp://cam:554/live: vlc rtsp://admin:xxxxx@cam/live failed");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_TRUE(LogsWith("p@ss").empty());
  EXPECT_TRUE(LogsWith("p%40ss").empty());
  // Kept anyway: the user typed it for this camera.
  EXPECT_EQ(c.CameraPassword("cam"), "p@ss/x");
}

TEST_F(LaunchStream, PageArgumentsOfAnotherKindReadAsAbsent) {
  CallTable table;
  Register(table, MakeHost());
  const auto launch = [&](const Json& args) -> std::string {
    try {
      table.at("LaunchRTSP")(args);
      return "";
    } catch (const CallError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(launch(Json::array({"cam", "554", "/live", "", ""})), "invalid port 0");
  EXPECT_EQ(launch(Json::array({"cam", 554.5, "/live", "", ""})), "invalid port 0");
  EXPECT_EQ(launch(Json::array({"cam", 1e12, "/live", "", ""})), "invalid port 0");
  EXPECT_EQ(launch(Json::array({"cam", 554, "/live"})), "");
  EXPECT_EQ(launch(Json::object()), "invalid host \"\"");
  EXPECT_EQ(table.at("CameraPassword")(Json::array({5})), Json(""));
  std::lock_guard lock(mu);
  EXPECT_EQ(opened, (std::vector<std::string>{"rtsp://cam/live"}));
}

TEST_F(LaunchStream, WithoutALauncherOpeningIsNotAvailable) {
  Host h = MakeHost();
  h.openURL = nullptr;
  CameraClient c(std::move(h));
  auto s = c.LaunchRTSP("cam", 554, "/live", "", "");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.Message().find("not available"), std::string::npos);
}

// A camera's RTSP side on 127.0.0.1: answers each request of one connection with the next
// scripted reply (kHangUp: closes instead), then waits for the client to hang up.
const std::string kHangUp = "(hang up)";
class RtspStandIn {
 public:
  explicit RtspStandIn(std::vector<std::string> replies) {
    auto l = platform::ListenTcpLoopback();
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    listener_ = std::move(*l);
    thread_ = std::thread([this, replies = std::move(replies)] { Serve(replies); });
  }
  ~RtspStandIn() { thread_.join(); }
  std::uint16_t Port() const { return listener_->Port(); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(const std::vector<std::string>& replies) {
    auto c = listener_->Accept(10s);
    if (!c.ok()) return;
    (*c)->SetDeadline(std::chrono::steady_clock::now() + 10s);
    std::string pending;
    char buf[512];
    for (const auto& reply : replies) {
      while (pending.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) return;
        pending.append(buf, *n);
      }
      const auto end = pending.find("\r\n\r\n") + 4;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(pending.substr(0, end));
      }
      pending.erase(0, end);
      if (reply == kHangUp) return;
      if (!(*c)->WriteAll(reply).ok()) return;
    }
    for (;;) {  // until the client closes
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
    }
  }

  std::unique_ptr<platform::TcpListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

const std::string k401Basic = "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n";
const std::string k401Both =
    "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"abc123\"\r\n"
    "WWW-Authenticate: Basic realm=\"cam\"\r\n\r\n";
const std::string k200 = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: 12\r\n\r\nv=0\r\ns=cam\r\n";

std::string Status(int code) { return fmt::format("RTSP/1.0 {} Whatever\r\nCSeq: 2\r\n\r\n", code); }

using StreamCheck = Fixture;

TEST_F(StreamCheck, OutcomesOfTheDescribeExchange) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::string user;
    std::string want;  // {port} stands for the port; empty: passes
    std::string secondAuth;  // the start of the second request's Authorization line
  };
  const Case cases[] = {
      {"basic then ok", {k401Basic, k200}, "admin", "", "Authorization: Basic YWRtaW46c2VjcmV0\r\n"},
      {"digest preferred", {k401Both, k200}, "admin", "", "Authorization: Digest username=\"admin\", realm=\"cam\", nonce=\"abc123\", uri=\"rtsp://127.0.0.1:{port}/live\""},
      {"open stream", {k200}, "", "", ""},
      {"login wanted", {k401Basic}, "", "the camera wants a login", ""},
      {"second 401", {k401Both, Status(401)}, "admin", "the camera rejected the login", ""},
      {"then 403", {k401Basic, Status(403)}, "admin", "the camera rejected the login", ""},
      {"no stream", {Status(404)}, "", "the camera has no stream at /live", ""},
      {"other status", {Status(500)}, "", "the camera answered 500", ""},
      {"http server", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, "", "the camera did not answer RTSP on port {port}", ""},
      {"hangs up after the challenge", {k401Basic, kHangUp}, "admin", "the camera did not answer RTSP on port {port}", ""},
      {"unknown scheme", {"RTSP/1.0 401 No\r\nWWW-Authenticate: Negotiate\r\n\r\n"}, "admin",
       "the camera uses an authentication method this client does not support", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CameraClient c(MakeHost());
    RtspStandIn cam(k.replies);
    const std::string port = std::to_string(cam.Port());
    auto s = c.RTSPCheck("127.0.0.1", cam.Port(), "/live", k.user, "secret");
    EXPECT_EQ(s.Message(), Replace(k.want, "{port}", port));
    const auto reqs = cam.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].rfind("DESCRIBE rtsp://127.0.0.1:" + port + "/live RTSP/1.0\r\nCSeq: 1\r\n", 0), 0u) << reqs[0];
    EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos);
    if (!k.secondAuth.empty()) {
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_NE(reqs[1].find("CSeq: 2\r\n"), std::string::npos);
      EXPECT_NE(reqs[1].find(Replace(k.secondAuth, "{port}", port)), std::string::npos) << reqs[1];
    }
  }
  EXPECT_EQ(CameraClient(MakeHost()).CameraPassword("127.0.0.1"), "");
}

TEST_F(StreamCheck, SilentOrClosedPorts) {
  Host h = MakeHost();
  h.settings.rtspExchange = 100ms;
  CameraClient c(h);
  {
    RtspStandIn cam({});  // accepts and never answers
    auto s = c.RTSPCheck("127.0.0.1", cam.Port(), "/live", "", "");
    EXPECT_EQ(s.Message(), fmt::format("the camera did not answer RTSP on port {}", cam.Port()));
  }
  std::uint16_t closed;
  {
    auto l = platform::ListenTcpLoopback();
    ASSERT_TRUE(l.ok());
    closed = (*l)->Port();
  }
  auto s = c.RTSPCheck("127.0.0.1", closed, "/live", "", "");
  EXPECT_EQ(s.Message(), fmt::format("port {} on the camera does not answer", closed));
}

// The ONVIF side of a camera, answered without a network: which ports answer the probe, its
// clock, and each call's answer.
struct OnvifScript {
  std::set<int> answering = {80};
  common::Duration skew{0};
  netwk::HttpResponse probe{.status = 200};
  common::Result<netwk::HttpResponse> caps = netwk::HttpResponse{.status = 200};
  common::Result<netwk::HttpResponse> profiles = netwk::HttpResponse{.status = 200};
  std::map<std::string, common::Result<netwk::HttpResponse>> uris;
};

std::string ClockAnswer(common::TimePoint t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> tod{std::chrono::floor<std::chrono::seconds>(t - day)};
  return fmt::format(
      "<env:Envelope><env:Body><tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:UTCDateTime><tt:Time>"
      "<tt:Hour>{}</tt:Hour><tt:Minute>{}</tt:Minute><tt:Second>{}</tt:Second></tt:Time><tt:Date><tt:Year>{}</tt:Year>"
      "<tt:Month>{}</tt:Month><tt:Day>{}</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime>"
      "</tds:GetSystemDateAndTimeResponse></env:Body></env:Envelope>",
      tod.hours().count(), tod.minutes().count(), tod.seconds().count(), static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

netwk::HttpResponse Ok(std::string body) { return netwk::HttpResponse{.status = 200, .body = std::move(body)}; }

std::string ProfilesAnswer() {
  return "<env:Envelope><env:Body><trt:GetProfilesResponse>"
         "<trt:Profiles token=\"Profile_1\" fixed=\"true\"><tt:Name>main</tt:Name><tt:VideoEncoderConfiguration>"
         "<tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>"
         "</tt:VideoEncoderConfiguration></trt:Profiles>"
         "<trt:Profiles token=\"Profile_2\"><tt:Name>sub</tt:Name><tt:VideoEncoderConfiguration>"
         "<tt:Resolution><tt:Width>640</tt:Width><tt:Height>480</tt:Height></tt:Resolution>"
         "</tt:VideoEncoderConfiguration></trt:Profiles></trt:GetProfilesResponse></env:Body></env:Envelope>";
}

std::string UriAnswer(const std::string& uri) {
  return "<env:Envelope><env:Body><trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + uri +
         "</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse></env:Body></env:Envelope>";
}

// Between two markers of a text, or empty.
std::string Between(const std::string& s, const std::string& a, const std::string& b) {
  auto i = s.find(a);
  if (i == std::string::npos) return {};
  i += a.size();
  auto j = s.find(b, i);
  return j == std::string::npos ? std::string() : s.substr(i, j - i);
}

class ScriptedHttp : public netwk::HttpClient {
 public:
  ScriptedHttp(OnvifScript& script, common::Clock& clock, std::mutex& mu, std::vector<netwk::HttpRequest>& seen)
      : script_(script), clock_(clock), mu_(mu), seen_(seen) {}
  common::Result<netwk::HttpResponse> Do(const netwk::HttpRequest& r) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
    }
    if (r.body.find("GetSystemDateAndTime") != std::string::npos) {
      const int port = std::stoi(Between(r.url, "cam.lumarest:", "/"));
      if (!script_.answering.contains(port)) return common::Error("connection refused", common::ErrorKind::kRefused);
      netwk::HttpResponse p = script_.probe;
      if (p.body.empty()) p.body = ClockAnswer(clock_.Now() + script_.skew);
      return p;
    }
    if (r.body.find("<GetCapabilities") != std::string::npos) return script_.caps;
    if (r.body.find("<GetProfiles") != std::string::npos) return script_.profiles;
    if (r.body.find("<GetStreamUri") != std::string::npos) {
      auto it = script_.uris.find(Between(r.body, "<ProfileToken>", "</ProfileToken>"));
      if (it != script_.uris.end()) return it->second;
    }
    return netwk::HttpResponse{.status = 500, .body = "no such call"};
  }

 private:
  OnvifScript& script_;
  common::Clock& clock_;
  std::mutex& mu_;
  std::vector<netwk::HttpRequest>& seen_;
};

struct OnvifFixture : Fixture {
  OnvifScript script;
  std::vector<netwk::HttpRequest> seen;
  OnvifFixture() {
    script.profiles = Ok(ProfilesAnswer());
    script.uris.emplace("Profile_1", Ok(UriAnswer("rtsp://admin:pw@192.168.1.20/live?channel=1")));
    script.uris.emplace("Profile_2", Ok(UriAnswer("rtsp://192.168.1.20:8554/sub")));
  }
  Host OnvifHost() {
    Host h = MakeHost();
    h.http = [this] { return std::make_unique<ScriptedHttp>(script, *clock, mu, seen); };
    return h;
  }
  std::vector<netwk::HttpRequest> Seen(const std::string& call) {
    std::lock_guard lock(mu);
    std::vector<netwk::HttpRequest> out;
    for (const auto& r : seen)
      if (r.body.find(call) != std::string::npos) out.push_back(r);
    return out;
  }
};

TEST_F(OnvifFixture, TwoProfilesFromTheFirstAnsweringPort) {
  script.answering = {8080, 80};
  script.caps = Ok("<tds:Capabilities><tt:Media><tt:XAddr>http://192.168.1.20/onvif/Media</tt:XAddr></tt:Media>");
  CallTable table;
  Register(table, OnvifHost());
  const Json got = table.at("ONVIFStreams")(Json::array({"cam.lumarest", "admin", "pw"}));
  EXPECT_EQ(got, Json::parse(R"([
    {"Name": "main", "Token": "Profile_1", "Port": 554, "Path": "/live?channel=1", "Width": 1920, "Height": 1080},
    {"Name": "sub", "Token": "Profile_2", "Port": 8554, "Path": "/sub", "Width": 640, "Height": 480}])"));

  std::set<std::string> probed;
  for (const auto& r : Seen("GetSystemDateAndTime")) {
    probed.insert(r.url);
    EXPECT_EQ(r.maxBody, kMaxProbeAnswer);
    EXPECT_EQ(r.body.find("Security"), std::string::npos) << "the probe carries no login";
  }
  EXPECT_EQ(probed, (std::set<std::string>{"http://cam.lumarest:80/onvif/device_service",
                                           "http://cam.lumarest:8080/onvif/device_service",
                                           "http://cam.lumarest:2020/onvif/device_service",
                                           "http://cam.lumarest:8000/onvif/device_service",
                                           "http://cam.lumarest:8899/onvif/device_service",
                                           "http://cam.lumarest:888/onvif/device_service"}));
  const auto caps = Seen("<GetCapabilities");
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].url, "http://cam.lumarest:80/onvif/device_service");
  EXPECT_EQ(caps[0].maxBody, kMaxCallAnswer);
  EXPECT_EQ(Between(caps[0].body, "<Username>", "</Username>"), "admin");
  for (const auto& r : Seen("<GetProfiles")) EXPECT_EQ(r.url, "http://cam.lumarest/onvif/Media");
  EXPECT_EQ(Seen("<GetStreamUri").size(), 2u);
  EXPECT_EQ(LogsWith("ONVIF cam.lumarest: 2 stream(s)").size(), 1u);
}

TEST_F(OnvifFixture, CreatedFollowsTheCamerasClock) {
  struct Case {
    common::Duration skew;
    const char* logged;  // nullptr: no line
  };
  const Case cases[] = {{90s, "camera clock is 1m30s from ours"}, {30s, nullptr}, {-90s, "camera clock is -1m30s from ours"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(k.skew).count());
    script.skew = k.skew;
    {
      std::lock_guard lock(mu);
      seen.clear();
      logs.clear();
    }
    CameraClient c(OnvifHost());
    ASSERT_TRUE(c.ONVIFStreams("cam.lumarest", "admin", "pw").ok());
    const std::string want = OnvifTime(clock->Now() + k.skew);
    for (const char* call : {"<GetCapabilities", "<GetProfiles", "<GetStreamUri"})
      for (const auto& r : Seen(call)) EXPECT_EQ(Between(r.body, "wssecurity-utility-1.0.xsd\">", "</Created>"), want);
    EXPECT_EQ(LogsWith("camera clock is").size(), k.logged ? 1u : 0u);
    if (k.logged) {
      EXPECT_EQ(LogsWith(k.logged).size(), 1u);
    }
  }
}

TEST_F(OnvifFixture, FailuresAndWhatTheyAreReportedAs) {
  const std::string big(256 * 1024, ' ');
  struct Case {
    const char* name;
    std::function<void(OnvifScript&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"nothing answers", [](OnvifScript& s) { s.answering.clear(); }, "no ONVIF service found on cam.lumarest"},
      {"a web page is no device", [](OnvifScript& s) { s.probe = {.status = 404, .body = "<html>not found</html>"}; },
       "no ONVIF service found on cam.lumarest"},
      {"capabilities refused", [](OnvifScript& s) { s.caps = netwk::HttpResponse{.status = 401}; },
       "the camera rejected the login (ONVIF may be off, or need its own user)"},
      {"profiles refused in the body",
       [](OnvifScript& s) { s.profiles = netwk::HttpResponse{.status = 400, .body = "<env:Fault>ter:NotAuthorized</env:Fault>"}; },
       "the camera rejected the login (ONVIF may be off, or need its own user)"},
      {"profiles fail", [](OnvifScript& s) { s.profiles = netwk::HttpResponse{.status = 500, .body = "oops"}; },
       "the camera did not answer GetProfiles: HTTP 500"},
      {"profiles time out", [](OnvifScript& s) { s.profiles = common::Error("request timed out", common::ErrorKind::kTimeout); },
       "the camera did not answer GetProfiles: request timed out"},
      {"a large answer without a profile", [&big](OnvifScript& s) { s.profiles = Ok("<env:Envelope>" + big); },
       "the camera reported no stream profiles"},
      {"no usable stream",
       [](OnvifScript& s) {
         s.uris.clear();
         s.uris.emplace("Profile_1", Ok(UriAnswer("rtsp://cam/a/../b")));
         s.uris.emplace("Profile_2", Ok(UriAnswer("http://cam/sub")));
       },
       "the camera reported no RTSP streams"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    OnvifScript saved = script;
    k.change(script);
    CameraClient c(OnvifHost());
    auto r = c.ONVIFStreams("cam.lumarest", "admin", "pw");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), k.want);
    script = saved;
  }
  CameraClient c(OnvifHost());
  EXPECT_EQ(c.ONVIFStreams("a_b", "admin", "pw").error().Message(), "invalid host \"a_b\"");
  EXPECT_EQ(c.ONVIFStreams("cam.lumarest", " \t", "pw").error().Message(), "a username is required");
}

TEST_F(OnvifFixture, PartialAnswersStillGiveStreams) {
  // A refused probe status with a SOAP body counts; a failing capabilities call keeps the
  // default media address; one profile without a stream is skipped.
  script.probe = {.status = 401, .body = "<env:Envelope><env:Body><env:Fault/></env:Body></env:Envelope>"};
  script.caps = netwk::HttpResponse{.status = 500, .body = "no"};
  script.uris.erase("Profile_2");
  CameraClient c(OnvifHost());
  auto r = c.ONVIFStreams("cam.lumarest", "admin", "pw");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Path, "/live?channel=1");
  for (const auto& q : Seen("<GetProfiles")) EXPECT_EQ(q.url, "http://cam.lumarest:80/onvif/media_service");
  EXPECT_EQ(LogsWith("ONVIF GetStreamUri Profile_2: HTTP 500").size(), 1u);
  EXPECT_TRUE(LogsWith("camera clock is").empty());
}

#ifndef _WIN32
TEST_F(OnvifFixture, OverHttpWithProbePortsInjected) {
  // A real camera's answer over the wire; its GetProfiles answer only names a profile past the
  // 256 KiB a call reads, so none is found there.
  std::atomic<bool> hugeProfiles{false};
  netwk::testing::TestHttpServer server([&](const netwk::testing::SeenRequest& r) {
    netwk::testing::CannedResponse a;
    a.headers = {{"Content-Type", "application/soap+xml"}};
    if (r.body.find("GetSystemDateAndTime") != std::string::npos) a.body = ClockAnswer(clock->Now());
    else if (r.body.find("<GetProfiles") != std::string::npos)
      a.body = hugeProfiles ? std::string(300 * 1024, ' ') + ProfilesAnswer() : ProfilesAnswer();
    else if (r.body.find("<GetStreamUri") != std::string::npos) a.body = UriAnswer("rtsp://192.168.1.20/live");
    else a.status = 500;
    return a;
  });
  std::uint16_t closed;
  {
    auto l = platform::ListenTcpLoopback();
    ASSERT_TRUE(l.ok());
    closed = (*l)->Port();
  }
  Host h = MakeHost();
  h.settings.onvifPorts = {closed, static_cast<std::uint16_t>(server.Port())};
  CameraClient c(h);
  auto r = c.ONVIFStreams("127.0.0.1", "admin", "pw");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].Width, 640);
  hugeProfiles = true;
  r = c.ONVIFStreams("127.0.0.1", "admin", "pw");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "the camera reported no stream profiles");
}
#endif

}  // namespace
}  // namespace lumarest::app::camera
