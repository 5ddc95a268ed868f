#include "cmd/lumarest-ui/app/camera/camera.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <climits>

#include "cmd/lumarest-ui/app/camera/wire.h"
#include "cmd/lumarest/daemon/core/duration-text.h"
#include "intern/common/quote.h"
#include "intern/common/task.h"
#include "intern/logging/logging.h"
#include "intern/netwk/dial.h"
#include "intern/platform/platform.h"

namespace lumarest::app::camera {
namespace {

using common::Error;
using Json = nlohmann::json;

constexpr const char* kUi = "ui";
constexpr const char* kSoapType = "application/soap+xml; charset=utf-8";
constexpr const char* kRejectedOnvif = "the camera rejected the login (ONVIF may be off, or need its own user)";

std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The checks LaunchRTSP and RTSPCheck share, in their order.
common::Status CheckStream(const std::string& host, int port, const std::string& path, const std::string& user) {
  if (!ValidHost(host)) return Error(fmt::format("invalid host {}", common::Quote(host)), common::ErrorKind::kInvalid);
  if (port < 1 || port > 65535) return Error(fmt::format("invalid port {}", port), common::ErrorKind::kInvalid);
  if (!ValidStreamPath(path))
    return Error(fmt::format("invalid stream path {}", common::Quote(path)), common::ErrorKind::kInvalid);
  if (!user.empty() && !ValidUser(user))
    return Error(fmt::format("invalid user {}", common::Quote(user)), common::ErrorKind::kInvalid);
  return common::Ok();
}

bool NotAuthorized(int status, const std::string& body) {
  return status != 0 && (status == 401 || body.find("NotAuthorized") != std::string::npos ||
                         body.find("FailedAuthentication") != std::string::npos);
}

common::Result<std::unique_ptr<platform::TcpStream>> DialCamera(const std::string& host, std::uint16_t port,
                                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> addresses{host};
  if (!netwk::IsIPLiteral(host)) {
    auto found = netwk::SystemLookup(host, timeout);
    if (!found.ok()) return found.error();
    addresses = netwk::ForNetwork("tcp4", *found);
    if (addresses.empty()) return Error(fmt::format("no tcp4 address for {}", host), common::ErrorKind::kNotExist);
  }
  common::Error last("no address");
  for (const auto& a : addresses) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("i/o timeout", common::ErrorKind::kTimeout);
    auto s = platform::TcpConnect(a, port, left);
    if (s.ok()) return s;
    last = s.error();
  }
  return last;
}

std::string RandomText(std::size_t n) {
  std::string out(n, '\0');
  if (!platform::RandomBytes(out.data(), n).ok()) std::abort();  // no nonce without a random source
  return out;
}

std::string ArgText(const Json& args, std::size_t i) {
  return args.is_array() && i < args.size() && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

// A port from the page: a whole number, anything else 0 (refused later as an invalid port).
int ArgPort(const Json& args, std::size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_number()) return 0;
  const double d = args[i].get<double>();
  if (d != static_cast<double>(static_cast<long long>(d)) || d < INT_MIN || d > INT_MAX) return 0;
  return static_cast<int>(d);
}

[[noreturn]] void Fail(const common::Error& e) { throw CallError(e.Message()); }

}  // namespace

nlohmann::json ToJson(const OnvifStream& s) {
  return Json{{"Name", s.Name}, {"Token", s.Token}, {"Port", s.Port},
              {"Path", s.Path}, {"Width", s.Width}, {"Height", s.Height}};
}

std::string RtspURL(const std::string& host, int port, const std::string& user, const std::string& password,
                    const std::string& path) {
  std::string out = "rtsp://";
  if (!user.empty())
    out += EscapeUrl(user, Escape::kUserInfo) + ":" + EscapeUrl(password, Escape::kUserInfo) + "@";
  out += host;
  if (port != 554) out += fmt::format(":{}", port);
  return out + path;
}

common::Error RedactURL(const common::Error& err, const std::string& url, const std::string& password) {
  std::string msg = err.Message();
  if (auto u = ParseUrl(url); u.ok()) ReplaceAll(msg, url, u->Redacted());
  if (!password.empty()) {
    for (const auto& form : {EscapeUrl(password, Escape::kPathSegment), EscapeUrl(password, Escape::kQueryComponent), password})
      ReplaceAll(msg, form, "xxxxx");
  }
  return Error(msg, err.Kind());
}

CameraClient::CameraClient(Host host) : h_(std::move(host)) {
  if (!h_.openURL)
    h_.openURL = [](const std::string&) { return common::Status(Error("opening streams is not available in this build")); };
  if (!h_.http)
    h_.http = [t = h_.settings.onvifTimeout] {
      return netwk::NewHttpClient(
          netwk::HttpClientOptions{.timeout = t, .dialTimeout = t, .serverDial = false, .network = "tcp4"});
    };
  if (!h_.dial) h_.dial = DialCamera;
  if (!h_.random) h_.random = RandomText;
}

void CameraClient::Remember(const std::string& host, const std::string& password) {
  std::lock_guard lock(secretsMu_);
  if (password.empty()) {
    secrets_.erase(host);
  } else {
    secrets_[host] = Secret{password, h_.clock->Now()};
  }
}

std::string CameraClient::CameraPassword(const std::string& host) {
  std::lock_guard lock(secretsMu_);
  auto it = secrets_.find(host);
  if (it == secrets_.end()) return {};
  if (h_.clock->Now() - it->second.at > h_.settings.passwordLife) {
    secrets_.erase(it);
    return {};
  }
  return it->second.pass;
}

void CameraClient::ForgetCameraPassword(const std::string& host) { Remember(host, ""); }

CameraClient::Hit CameraClient::Probe(const std::string& url) {
  netwk::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", kSoapType}};
  req.body = OnvifProbeEnvelope();
  req.timeout = req.dialTimeout = h_.settings.onvifTimeout;
  req.maxBody = kMaxProbeAnswer;
  req.keepPrefix = true;
  auto r = h_.http()->Do(req);
  if (!r.ok()) {
    logging::Debugf(kUi, "ONVIF probe {}: {}", url, r.error().Message());
    return {};
  }
  Hit hit;
  // Whatever the status: a device that wants a login for the clock still answers in SOAP.
  hit.ok = r->body.find("Envelope") != std::string::npos;
  if (auto t = OnvifParseUTC(r->body)) {
    hit.skew = *t - h_.clock->Now();
    if (hit.skew > std::chrono::seconds(60) || hit.skew < -std::chrono::seconds(60))
      logging::Debugf(kUi, "ONVIF {}: camera clock is {} from ours", url,
                      daemon::DurationText(std::chrono::round<std::chrono::seconds>(hit.skew)));
  }
  return hit;
}

CameraClient::Answer CameraClient::Call(const std::string& url, const std::string& user, const std::string& password,
                                        common::Duration skew, const std::string& body) {
  const std::string nonce = h_.random(16);
  const auto created = h_.clock->Now() + skew;
  netwk::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", kSoapType}};
  req.body = OnvifEnvelope(OnvifToken(user, password, nonce, std::chrono::time_point_cast<common::TimePoint::duration>(created)), body);
  req.timeout = req.dialTimeout = h_.settings.onvifTimeout;
  req.maxBody = kMaxCallAnswer;
  req.keepPrefix = true;
  auto r = h_.http()->Do(req);
  if (!r.ok()) return Answer{r.error(), 0, {}};
  if (r->status != 200) return Answer{Error(fmt::format("HTTP {}", r->status)), r->status, std::move(r->body)};
  return Answer{common::Ok(), 200, std::move(r->body)};
}

common::Result<std::vector<OnvifStream>> CameraClient::ONVIFStreams(const std::string& host, const std::string& user,
                                                                    const std::string& password) {
  if (!ValidHost(host)) return Error(fmt::format("invalid host {}", common::Quote(host)), common::ErrorKind::kInvalid);
  if (Trimmed(user).empty()) return Error("a username is required", common::ErrorKind::kInvalid);

  const auto& ports = h_.settings.onvifPorts;
  std::vector<Hit> hits(ports.size());
  {
    common::TaskGroup probes;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const std::string url = fmt::format("http://{}:{}/onvif/device_service", host, ports[i]);
      if (!probes.Start("onvif-probe", [this, &hits, i, url](std::stop_token) { hits[i] = Probe(url); }))
        hits[i] = Probe(url);
    }
    probes.Join();
  }
  std::string deviceURL;
  common::Duration skew{0};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (!hits[i].ok) continue;
    deviceURL = fmt::format("http://{}:{}/onvif/device_service", host, ports[i]);
    skew = hits[i].skew;
    break;
  }
  if (deviceURL.empty()) {
    logging::Debugf(kUi, "ONVIF {}: no device service on ports [{}]", host, fmt::join(ports, " "));
    return Error(fmt::format("no ONVIF service found on {}", host));
  }

  std::string mediaURL = deviceURL;
  mediaURL.replace(mediaURL.find("/device_service"), 15, "/media_service");
  if (auto caps = Call(deviceURL, user, password, skew, GetCapabilitiesBody()); caps.error.ok()) {
    if (auto x = OnvifMediaXAddr(caps.text); !x.empty()) mediaURL = Rehost(x, host);
  } else if (NotAuthorized(caps.status, caps.text)) {
    return Error(kRejectedOnvif, common::ErrorKind::kDenied);
  }

  auto prof = Call(mediaURL, user, password, skew, GetProfilesBody());
  if (!prof.error.ok()) {
    if (NotAuthorized(prof.status, prof.text)) return Error(kRejectedOnvif, common::ErrorKind::kDenied);
    return Error(fmt::format("the camera did not answer GetProfiles: {}", prof.error.Message()));
  }
  const auto profiles = OnvifParseProfiles(prof.text);
  if (profiles.empty()) return Error("the camera reported no stream profiles");

  std::vector<OnvifStream> out;
  for (const auto& p : profiles) {
    auto uri = Call(mediaURL, user, password, skew, GetStreamUriBody(p.token));
    if (!uri.error.ok()) {
      logging::Debugf(kUi, "ONVIF GetStreamUri {}: {}", p.token, uri.error.Message());
      continue;
    }
    if (auto pp = StreamPortPath(OnvifParseURI(uri.text)))
      out.push_back(OnvifStream{p.name, p.token, pp->port, pp->path, p.width, p.height});
  }
  if (out.empty()) return Error("the camera reported no RTSP streams");
  logging::Debugf(kUi, "ONVIF {}: {} stream(s)", host, out.size());
  return out;
}

common::Status CameraClient::RTSPCheck(const std::string& host, int port, const std::string& path,
                                       const std::string& user, const std::string& password) {
  if (auto s = CheckStream(host, port, path, user); !s.ok()) return s;
  const std::string url = fmt::format("rtsp://{}:{}{}", host, port, path);
  auto conn = h_.dial(host, static_cast<std::uint16_t>(port), h_.settings.rtspConnect);
  if (!conn.ok()) return Error(fmt::format("port {} on the camera does not answer", port));
  auto& stream = **conn;
  stream.SetDeadline(std::chrono::steady_clock::now() + h_.settings.rtspExchange);
  RtspReader reader([&stream](char* out, std::size_t n) { return stream.Read(out, n); });
  const auto describe = [&](int cseq, const std::string& auth) -> common::Result<RtspAnswer> {
    if (auto w = stream.WriteAll(DescribeRequest(url, cseq, auth)); !w.ok()) return w.error();
    return ReadRtspAnswer(reader);
  };
  const Error silent(fmt::format("the camera did not answer RTSP on port {}", port));
  auto answer = describe(1, "");
  if (!answer.ok()) return silent;
  if (answer->status == 401) {
    if (user.empty()) return Error("the camera wants a login", common::ErrorKind::kDenied);
    const std::string auth = RtspAuthHeader(answer->challenges, user, password, "DESCRIBE", url);
    if (auth.empty()) return Error("the camera uses an authentication method this client does not support");
    answer = describe(2, auth);
    if (!answer.ok()) return silent;
  }
  switch (answer->status) {
    case 200: return common::Ok();
    case 401:
    case 403: return Error("the camera rejected the login", common::ErrorKind::kDenied);
    case 404: return Error(fmt::format("the camera has no stream at {}", path), common::ErrorKind::kNotExist);
    default: return Error(fmt::format("the camera answered {}", answer->status));
  }
}

common::Status CameraClient::LaunchRTSP(const std::string& host, int port, const std::string& path,
                                        const std::string& user, const std::string& password) {
  if (auto s = CheckStream(host, port, path, user); !s.ok()) return s;
  const std::string url = RtspURL(host, port, user, password, path);
  Remember(host, password);
  if (auto s = h_.openURL(url); !s.ok()) {
    const Error e = RedactURL(s.error(), url, password);
    logging::Errorf(kUi, "LaunchRTSP rtsp://{}:{}{}: {}", host, port, path, e.Message());
    return e;
  }
  logging::Debugf(kUi, "LaunchRTSP rtsp://{}{}:{}{}", user.empty() ? "" : user + "@", host, port, path);
  return common::Ok();
}

void Register(CallTable& table, Host host) {
  auto c = std::make_shared<CameraClient>(std::move(host));
  table["CameraPassword"] = [c](const Json& a) { return Json(c->CameraPassword(ArgText(a, 0))); };
  table["ForgetCameraPassword"] = [c](const Json& a) {
    c->ForgetCameraPassword(ArgText(a, 0));
    return Json();
  };
  table["ONVIFStreams"] = [c](const Json& a) {
    auto r = c->ONVIFStreams(ArgText(a, 0), ArgText(a, 1), ArgText(a, 2));
    if (!r.ok()) Fail(r.error());
    Json out = Json::array();
    for (const auto& s : *r) out.push_back(ToJson(s));
    return out;
  };
  table["RTSPCheck"] = [c](const Json& a) {
    if (auto s = c->RTSPCheck(ArgText(a, 0), ArgPort(a, 1), ArgText(a, 2), ArgText(a, 3), ArgText(a, 4)); !s.ok())
      Fail(s.error());
    return Json();
  };
  table["LaunchRTSP"] = [c](const Json& a) {
    if (auto s = c->LaunchRTSP(ArgText(a, 0), ArgPort(a, 1), ArgText(a, 2), ArgText(a, 3), ArgText(a, 4)); !s.ok())
      Fail(s.error());
    return Json();
  };
}

}  // namespace lumarest::app::camera
