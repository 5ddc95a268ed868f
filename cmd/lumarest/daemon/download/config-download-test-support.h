#pragma once
// Tests of the download and apply: a data folder of their own, a configuration server that answers
// from a handler (a real local HTTP server on Linux, an in-process stand-in under Windows), and
// captured log lines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cmd/lumarest/daemon/download/config-apply.h"
#include "cmd/lumarest/daemon/download/config-download.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/json-record.h"
#include "intern/models/peer-state.h"
#include "intern/netwk/test-http-server.h"
#include "intern/system/system.h"

namespace lumarest::daemon::testing {

namespace fs = std::filesystem;
using netwk::testing::CannedResponse;
using netwk::testing::SeenRequest;
using Handler = std::function<CannedResponse(const SeenRequest&)>;

inline constexpr const char* kGUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

inline std::string GzipText(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(in.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Under Windows the client of the build cannot reach a test server; the handler is called in
// process with the request as the wire would carry it.
class InProcessClient : public netwk::HttpClient {
 public:
  explicit InProcessClient(std::function<common::Result<netwk::HttpResponse>(const netwk::HttpRequest&)> fn)
      : fn_(std::move(fn)) {}
  common::Result<netwk::HttpResponse> Do(const netwk::HttpRequest& r) override { return fn_(r); }

 private:
  std::function<common::Result<netwk::HttpResponse>(const netwk::HttpRequest&)> fn_;
};

class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lumarest-dl-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    config::SetDirsForTest(root_.string());
    fs::create_directories(fs::path(config::Dirs().configFile).parent_path());
    models::ResetConfigManagerForTest();
    models::ResetPeerStateManagerForTest();
    ForgetAppliedReplyForTest();
    system::SetFreeSpaceFuncForTest(nullptr);
    configChangedLocally.store(false);
    logging::UpdateSettings("trace", {"sync", "daemon"});
    logging::SetSinkForTest([this](const std::string& line) {
      std::lock_guard lock(linesMu_);
      lines_.push_back(line);
    });
#ifndef _WIN32
    server_ = std::make_unique<netwk::testing::TestHttpServer>([this](const SeenRequest& r) { return Dispatch(r); });
    serverURL_ = server_->URL();
#else
    serverURL_ = "http://127.0.0.1:18080";
#endif
    {
      auto& m = models::GetConfigManager();
      models::Config* cfg = m.GetConfigInstance();
      std::unique_lock lock(models::ConfigLock);
      cfg->GUID = kGUID;
      cfg->ConfigServer = serverURL_;
      cfg->Username = "alice@example.net";
      cfg->AuthToken = "tok-1";
      cfg->Authenticated = true;
      (void)m.SaveWhileLocked();
    }
    (void)models::GetPeerStateManager();
    clock_ = std::make_shared<common::ManualClock>();
  }
  void TearDown() override {
#ifndef _WIN32
    server_.reset();
#endif
    models::ResetPeerStateManagerForTest();
    models::ResetConfigManagerForTest();
    logging::SetSinkForTest(nullptr);
    logging::UpdateSettings("info", {});
    configChangedLocally.store(false);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  CannedResponse Dispatch(const SeenRequest& r) {
    Handler h;
    {
      std::lock_guard lock(handlerMu_);
      seen_.push_back(r);
      h = handler_;
    }
    return h ? h(r) : CannedResponse{200, {}, "{}"};
  }
  void Serve(Handler h) {
    std::lock_guard lock(handlerMu_);
    handler_ = std::move(h);
  }
  void ServeJson(const nlohmann::ordered_json& reply) {
    const std::string body = reply.dump();
    Serve([body](const SeenRequest&) { return CannedResponse{200, {{"Content-Type", "application/json"}}, body}; });
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(handlerMu_);
    return seen_;
  }

  DownloadDeps Deps() {
    DownloadDeps d;
    d.clock = clock_;
    d.outboundAddress = [] { return std::string("192.168.7.20"); };
    d.localEndpoint = [] { return std::string("192.168.7.20:51830"); };
    d.hostname = [] { return std::string("DESKTOP-7"); };
    d.defaultGateway = [] { return std::string("192.168.7.1"); };
    d.restartAgent = [this] {
      ++restarts_;
      return common::Status();
    };
    d.reconnectSignal = [this] { ++reconnects_; };
#ifdef _WIN32
    d.newClient = [this](std::chrono::milliseconds) -> std::unique_ptr<netwk::HttpClient> {
      return std::make_unique<InProcessClient>([this](const netwk::HttpRequest& r) -> common::Result<netwk::HttpResponse> {
        if (unreachable_) return common::Error("dial tcp4 127.0.0.1:1: connection refused", common::ErrorKind::kRefused);
        SeenRequest s;
        s.method = r.method;
        auto parts = netwk::SplitUrl(r.url);
        s.target = parts ? parts->target : "";
        for (const auto& [k, v] : r.headers) {
          std::string lower = k;
          for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          s.headers[lower] = v;
        }
        s.body = r.body;
        CannedResponse c = Dispatch(s);
        return netwk::HttpResponse{c.status, c.headers, c.body};
      });
    };
#endif
    return d;
  }

  // Points the configuration server at a port where nobody listens.
  void MakeUnreachable() {
    unreachable_ = true;
#ifndef _WIN32
    int port;
    {
      netwk::testing::TestHttpServer gone([](const SeenRequest&) { return CannedResponse{}; });
      port = gone.Port();
    }
    serverURL_ = "http://127.0.0.1:" + std::to_string(port);
    Mutate([&](models::Config& c) { c.ConfigServer = serverURL_; });
#endif
  }

  void Mutate(const std::function<void(models::Config&)>& fn) {
    auto& m = models::GetConfigManager();
    models::Config* cfg = m.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    fn(*cfg);
    ASSERT_TRUE(m.SaveWhileLocked().ok());
  }

  std::string RawOnDisk() {
    std::ifstream in(config::Dirs().configFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  models::Config OnDisk() {
    models::Config c;
    std::ifstream in(config::Dirs().configFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_TRUE(models::DecodeConfig(ss.str(), c).ok());
    return c;
  }
  std::string PeerStateText() {
    models::GetPeerStateManager().WaitForSavesForTest();
    std::ifstream in(config::Dirs().peerStateFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Logged(const std::string& text) {
    std::lock_guard lock(linesMu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(linesMu_);
    return lines_;
  }

  fs::path root_;
  std::string serverURL_;
  std::shared_ptr<common::ManualClock> clock_;
  int restarts_ = 0;
  int reconnects_ = 0;
  bool unreachable_ = false;
#ifndef _WIN32
  std::unique_ptr<netwk::testing::TestHttpServer> server_;
#endif
  std::mutex handlerMu_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
  std::mutex linesMu_;
  std::vector<std::string> lines_;
};

}  // namespace lumarest::daemon::testing
