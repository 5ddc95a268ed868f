// lumarest-camera-call [--onvif-ports P,P...] [--log FILE] OPERATION [ARGUMENTS-JSON-ARRAY]
//
// Calls one of the desktop program's camera operations (ONVIFStreams, RTSPCheck, LaunchRTSP,
// CameraPassword, ForgetCameraPassword) with the page's argument list and prints the result as
// JSON (exit 0), or the error's text on standard error (exit 1; 2 for bad usage). LaunchRTSP
// opens the stream as the window does (the program chosen for rtsp, else the system's). --log
// writes the program's log lines, at debug level, to FILE.
#include <cstdio>
#include <string>

#include "cmd/lumarest-ui/app/camera/camera.h"
#include "cmd/lumarest-ui/app/launch/launch.h"
#include "intern/logging/logging.h"

int main(int argc, char** argv) {
  using namespace lumarest;
  app::camera::Host host;
  auto clock = common::RealClock();
  host.clock = clock.get();
  host.openURL = [](const std::string& url) { return app::launch::OpenURL(url); };
  logging::DiscardLogging();
  int i = 1;
  for (; i + 1 < argc && std::string(argv[i]).rfind("--", 0) == 0; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--onvif-ports") {
      host.settings.onvifPorts.clear();
      for (std::size_t at = 0; at <= value.size();) {
        const auto comma = value.find(',', at);
        host.settings.onvifPorts.push_back(static_cast<std::uint16_t>(std::stoi(value.substr(at, comma - at))));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (flag == "--log") {
      logging::EnableLogging(value, logging::kDebug, logging::Options{.toConsole = false});
    } else {
      break;
    }
  }
  if (i >= argc || i + 2 < argc) {
    std::fputs("usage: lumarest-camera-call [--onvif-ports P,P...] [--log FILE] OPERATION [ARGUMENTS-JSON-ARRAY]\n", stderr);
    return 2;
  }
  app::CallTable table;
  app::camera::Register(table, std::move(host));
  auto it = table.find(argv[i]);
  if (it == table.end()) {
    std::fprintf(stderr, "no operation %s\n", argv[i]);
    return 2;
  }
  const auto args = i + 1 < argc ? nlohmann::json::parse(argv[i + 1], nullptr, false) : nlohmann::json::array();
  if (!args.is_array()) {
    std::fputs("the arguments must be a JSON array\n", stderr);
    return 2;
  }
  try {
    std::printf("%s\n", it->second(args).dump().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
