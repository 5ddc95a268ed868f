#pragma once
// Tests of the virtual-device room: a data folder of their own, a central service that answers
// from a handler in process, the host's answers as tables, and the log lines written meanwhile.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cmd/lumarest/daemon/vdev/vdev-env.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/json-record.h"
#include "intern/models/vdevices.h"
#include "intern/system/system.h"

namespace lumarest::daemonvdev::testing {

namespace fs = std::filesystem;

inline constexpr const char* kGUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kToken = "tok-secret-7f3a9";

class FakeClient : public netwk::HttpClient {
 public:
  explicit FakeClient(std::function<common::Result<netwk::HttpResponse>(const netwk::HttpRequest&)> fn)
      : fn_(std::move(fn)) {}
  common::Result<netwk::HttpResponse> Do(const netwk::HttpRequest& r) override { return fn_(r); }

 private:
  std::function<common::Result<netwk::HttpResponse>(const netwk::HttpRequest&)> fn_;
};

struct Seen {
  std::string path;
  std::map<std::string, std::string> headers;
  nlohmann::json body;
  std::chrono::milliseconds timeout{0};
};

class VDevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("lumarest-vdev-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                         "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    config::SetDirsForTest(root_.string());
    fs::create_directories(config::Dirs().configDir);
    system::SetFreeSpaceFuncForTest(nullptr);
    models::ResetDevicesManagerForTest();
    logging::UpdateSettings("trace", {"sync", "daemon"});
    logging::SetSinkForTest([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
    cfg_.GUID = kGUID;
    cfg_.ConfigServer = "https://central.lumarest.test/";
    cfg_.Username = "alice@example.net";
    cfg_.AuthToken = kToken;
    cfg_.Authenticated = true;
    cfg_.Wireguard.Self = models::Self{};
    cfg_.Wireguard.Self->PrivateDNS = "alice.lumarest.net";
    clock_ = std::make_shared<common::ManualClock>();
  }
  void TearDown() override {
    tasks_.Stop();
    models::ResetDevicesManagerForTest();
    logging::SetSinkForTest(nullptr);
    logging::UpdateSettings("info", {});
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The central service: the handler's answer, 200 {} when none is set.
  void Serve(std::function<common::Result<netwk::HttpResponse>(const Seen&)> h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<Seen> Requests(const std::string& path = "") {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (path.empty() || s.path == path) out.push_back(s);
    return out;
  }

  Env MakeEnv() {
    Env e;
    e.clock = clock_;
    e.configCopy = [this] {
      std::lock_guard lock(mu_);
      return cfg_;
    };
    e.devices = [] { return &models::GetDevicesManager(); };
    e.newClient = [this](std::chrono::milliseconds t) -> std::unique_ptr<netwk::HttpClient> {
      return std::make_unique<FakeClient>([this, t](const netwk::HttpRequest& r) -> common::Result<netwk::HttpResponse> {
        Seen s;
        const std::string prefix = "https://central.lumarest.test";
        s.path = r.url.rfind(prefix, 0) == 0 ? r.url.substr(prefix.size()) : r.url;
        for (const auto& [k, v] : r.headers) s.headers[k] = v;
        s.body = nlohmann::json::parse(r.body, nullptr, false);
        s.timeout = t;
        std::function<common::Result<netwk::HttpResponse>(const Seen&)> h;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(s);
          h = handler_;
        }
        if (h) return h(s);
        return netwk::HttpResponse{200, {}, "{}"};
      });
    };
    e.isLocalIP = [](const std::string& a) { return a == "127.0.0.1" || a == "192.168.1.5"; };
    // The LAN 192.168.1.0/24, a second one that is down, the tunnel in the overlay network, loopback.
    e.adapters = []() -> common::Result<std::vector<platform::Adapter>> {
      return std::vector<platform::Adapter>{
          {.name = "Ethernet", .index = 3, .up = true, .addresses = {{{192, 168, 1, 5}, 24}}},
          {.name = "Wi-Fi", .index = 4, .up = false, .addresses = {{{192, 168, 9, 5}, 24}}},
          {.name = "lumarest", .index = 9, .up = true, .addresses = {{{10, 8, 0, 2}, 16}}},
          {.name = "Loopback", .index = 1, .up = true, .loopback = true, .addresses = {{{127, 0, 0, 1}, 8}}},
      };
    };
    e.ping = [this](const std::string& host) -> common::Result<bool> {
      std::lock_guard lock(mu_);
      if (pingFails_.count(host)) return common::Error("ping.exe could not run");
      return answering_.count(host) > 0;
    };
    e.arpCacheUpdate = [] { return common::Status(); };
    e.arpGetMAC = [this](const std::string& ip) {
      std::lock_guard lock(mu_);
      auto it = arp_.find(ip);
      return it == arp_.end() ? std::string() : it->second;
    };
    e.scanPorts = [this](const std::string& host, const std::vector<int>&) {
      std::lock_guard lock(mu_);
      auto it = open_.find(host);
      return it == open_.end() ? std::string() : it->second;
    };
    e.portDefs = [] { return services::DefaultDefs(); };
    e.scanCachePath = [this] { return (root_ / "scan-cache.json").string(); };
    e.emitEvent = [this](const std::string& type) {
      std::lock_guard lock(mu_);
      events_.push_back(type);
    };
    e.forgetHostPrefs = [this](const std::string& name, const std::string& zone) {
      std::lock_guard lock(mu_);
      forgotten_.push_back(name + "." + zone);
    };
    auto note = [this](const char* what) {
      return [this, what] {
        std::lock_guard lock(mu_);
        followUps_.push_back(what);
      };
    };
    e.rebuildFirewall = note("rebuildFirewall");
    e.syncVDevNAT = note("syncVDevNAT");
    e.triggerSync = note("triggerSync");
    e.reconcileLocal = note("reconcileLocal");
    e.tasks = &tasks_;
    return e;
  }

  void WriteCache(common::TimePoint at, const std::string& devicesJson) {
    std::ofstream out(root_ / "scan-cache.json", std::ios::binary);
    out << R"({"timestamp": ")" << models::json::FormatTime(at) << R"(", "subnet": "192.168.1.0/24", "devices": )"
        << devicesJson << "}";
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Logged(const std::string& text) {
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  fs::path root_;
  std::shared_ptr<common::ManualClock> clock_;
  common::TaskGroup tasks_;
  std::mutex mu_;
  models::Config cfg_;
  std::function<common::Result<netwk::HttpResponse>(const Seen&)> handler_;
  std::vector<Seen> seen_;
  std::set<std::string> answering_, pingFails_;
  std::map<std::string, std::string> arp_, open_;
  std::vector<std::string> events_, forgotten_, followUps_, lines_;
};

}  // namespace lumarest::daemonvdev::testing
