// The arguments of "Daemon.VDevAdd", "Daemon.VDevList", "Daemon.VDevRemove" and
// "Daemon.VDevUpdate" as a local caller sends them: a request frame's body, decoded as the pipe
// server decodes it, handed to the request its method names. The host and the central service are
// stand-ins; the store lives in a private data folder and starts empty for every input.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/lumarest/daemon/vdev/vdev-methods.h"
#include "fuzz/fuzz-support.h"
#include "intern/common/clock.h"
#include "intern/models/vdevices.h"
#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/frame.h"
#include "intern/rpcclient/register-types.h"

using namespace lumarest;

namespace {

daemonvdev::Env FuzzEnv(common::TaskGroup& tasks) {
  daemonvdev::Env e;
  e.clock = std::make_shared<common::ManualClock>();
  e.configCopy = [] {
    models::Config c = models::NewConfig();
    c.GUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    c.ConfigServer = "https://central.test/";
    c.Username = "alice@example.net";
    c.AuthToken = "tok-1";
    c.Authenticated = true;
    c.Wireguard.Self = models::Self{};
    c.Wireguard.Self->PrivateDNS = "alice.lumarest.net";
    return c;
  };
  e.devices = [] { return &models::GetDevicesManager(); };
  e.newClient = [](std::chrono::milliseconds) {
    return std::make_unique<fuzzing::CannedClient>(R"({"success":true,"vdevIP":"100.96.0.9"})");
  };
  e.isLocalIP = [](const std::string& a) { return a == "192.168.1.10"; };
  e.ping = [](const std::string&) -> common::Result<bool> { return true; };
  e.arpCacheUpdate = [] { return common::Status(); };
  e.arpGetMAC = [](const std::string&) { return std::string("00:11:22:33:44:55"); };
  e.scanPorts = [](const std::string&, const std::vector<int>&) { return std::string(); };
  e.portDefs = [] { return std::vector<services::Def>{}; };
  e.scanCachePath = [] { return (fuzzing::DataFolder() / "scan-cache.json").string(); };
  e.emitEvent = [](const std::string&) {};
  e.forgetHostPrefs = [](const std::string&, const std::string&) {};
  e.rebuildFirewall = [] {};
  e.syncVDevNAT = [] {};
  e.triggerSync = [] {};
  e.reconcileLocal = [] {};
  e.tasks = &tasks;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzzing::DataFolder();
  static const bool registered = [] {
    rpcclient::RegisterTypes();
    return true;
  }();
  (void)registered;
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto req = rpcclient::DecodeRequest(body);
  if (!req) return 0;
  std::optional<rpcclient::Map> args = req->args;
  if (!args) {
    auto decoded = rpcclient::DecodeMap(req->argsTree.is_null() ? rpcclient::Json::object() : req->argsTree);
    if (!decoded) return 0;
    args = std::move(*decoded);
  }
  models::ResetDevicesManagerForTest();
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(config::Dirs().configDir) / "vdevices.json", ec);
  common::TaskGroup tasks;
  const auto env = FuzzEnv(tasks);
  if (req->method == "Daemon.VDevAdd") (void)daemonvdev::VDevAdd(*args, env);
  else if (req->method == "Daemon.VDevList") (void)daemonvdev::VDevList(*args, env);
  else if (req->method == "Daemon.VDevRemove") (void)daemonvdev::VDevRemove(*args, env);
  else if (req->method == "Daemon.VDevUpdate") (void)daemonvdev::VDevUpdate(*args, env);
  tasks.Stop();
  return 0;
}
