#pragma once
// The desktop program's camera client: asks a camera over ONVIF which streams it offers, checks
// one stream with an RTSP DESCRIBE, opens a stream in the player, and keeps each camera's
// password in memory for a while so that the user does not type it for every stream.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/lumarest-ui/app/calls.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/netwk/http-client.h"
#include "intern/platform/tcp-stream.h"

namespace lumarest::app::camera {

struct OnvifStream {
  std::string Name, Token;
  int Port = 0;
  std::string Path;
  int Width = 0, Height = 0;
};
nlohmann::json ToJson(const OnvifStream& s);

struct Settings {
  // Where a camera's ONVIF device service is looked for, in the order of preference.
  std::vector<std::uint16_t> onvifPorts = {80, 8080, 2020, 8000, 8899, 888};
  std::chrono::milliseconds onvifTimeout{5000};
  std::chrono::milliseconds rtspConnect{5000};
  // The whole DESCRIBE exchange after the connection was made.
  std::chrono::milliseconds rtspExchange{8000};
  common::Duration passwordLife = std::chrono::hours(8);
};

// What the client needs of the program; unset members get the real thing.
struct Host {
  common::Clock* clock = nullptr;  // required
  // Opens a URL with the program chosen for its scheme.
  std::function<common::Status(const std::string& url)> openURL;
  // One HTTP client for requests to a camera (no server dialling).
  std::function<std::unique_ptr<netwk::HttpClient>()> http;
  // A TCP connection to host:port within the time-out; names are resolved first.
  std::function<common::Result<std::unique_ptr<platform::TcpStream>>(const std::string& host, std::uint16_t port,
                                                                     std::chrono::milliseconds timeout)>
      dial;
  // n random bytes.
  std::function<std::string(std::size_t n)> random;
  Settings settings;
};

class CameraClient {
 public:
  explicit CameraClient(Host host);

  std::string CameraPassword(const std::string& host);
  void ForgetCameraPassword(const std::string& host);
  common::Result<std::vector<OnvifStream>> ONVIFStreams(const std::string& host, const std::string& user,
                                                        const std::string& password);
  common::Status RTSPCheck(const std::string& host, int port, const std::string& path, const std::string& user,
                           const std::string& password);
  common::Status LaunchRTSP(const std::string& host, int port, const std::string& path, const std::string& user,
                            const std::string& password);

 private:
  struct Secret {
    std::string pass;
    common::TimePoint at;
  };
  struct Hit {
    bool ok = false;
    common::Duration skew{0};
  };
  // A SOAP call's answer: the text on 200; else the error, with the HTTP status (0 when the
  // exchange itself failed) and the answer read.
  struct Answer {
    common::Status error;
    int status = 0;
    std::string text;
  };
  void Remember(const std::string& host, const std::string& password);
  Hit Probe(const std::string& url);
  Answer Call(const std::string& url, const std::string& user, const std::string& password, common::Duration skew,
              const std::string& body);

  Host h_;
  std::mutex secretsMu_;
  std::map<std::string, Secret> secrets_;
};

// The stream URL handed to the player; the password, when given, in the user information.
std::string RtspURL(const std::string& host, int port, const std::string& user, const std::string& password,
                    const std::string& path);
// The error with every form of the password in it (and the URL's) shown as "xxxxx".
common::Error RedactURL(const common::Error& err, const std::string& url, const std::string& password);

// Adds CameraPassword, ForgetCameraPassword, ONVIFStreams, RTSPCheck and LaunchRTSP.
void Register(CallTable& table, Host host);

}  // namespace lumarest::app::camera
