#pragma once
// Tests of login and identity: the service fixture's data folder and captured log, a stand-in
// central service answering in process by path, an in-memory registry, a manual clock and a
// running program whose sync requests the test can see.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/lumarest/daemon/account/account-deps.h"
#include "cmd/lumarest/daemon/core/daemon-test-support.h"
#include "cmd/lumarest/daemon/account/login.h"
#include "cmd/lumarest/daemon/account/pending-fields.h"
#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/netwk/http-client.h"
#include "intern/platform/file.h"
#include "intern/registry/fake-registry.h"
#include "intern/registry/registry.h"

namespace lumarest::daemon::testing {

using Json = nlohmann::ordered_json;

struct SeenCall {
  std::string method, url, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  Json json;
};

// Answers by path: a reply, or an error (the transport failed).
class FakeCentral {
 public:
  using Answer = common::Result<netwk::HttpResponse>;
  using Handler = std::function<Answer(const SeenCall&)>;

  void On(const std::string& path, Json reply, int status = 200) {
    const std::string body = reply.dump();
    On(path, [body, status](const SeenCall&) -> Answer { return netwk::HttpResponse{status, {}, body}; });
  }
  void On(const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(h);
  }
  void Down(const std::string& path) {
    On(path, [](const SeenCall&) -> Answer {
      return common::Error("dial tcp4 10.99.0.1:443: connection refused", common::ErrorKind::kRefused);
    });
  }
  std::vector<SeenCall> Seen(const std::string& path = "") {
    std::lock_guard lock(mu_);
    std::vector<SeenCall> out;
    for (const auto& c : seen_)
      if (path.empty() || c.path == path) out.push_back(c);
    return out;
  }
  std::function<std::unique_ptr<netwk::HttpClient>(std::chrono::milliseconds)> Factory() {
    return [this](std::chrono::milliseconds) { return std::unique_ptr<netwk::HttpClient>(new Client(this)); };
  }

 private:
  class Client final : public netwk::HttpClient {
   public:
    explicit Client(FakeCentral* c) : c_(c) {}
    common::Result<netwk::HttpResponse> Do(const netwk::HttpRequest& r) override { return c_->Handle(r); }

   private:
    FakeCentral* c_;
  };

  Answer Handle(const netwk::HttpRequest& r) {
    SeenCall s;
    s.method = r.method;
    s.url = r.url;
    auto parts = netwk::SplitUrl(r.url);
    s.path = parts ? parts->target : "";
    for (const auto& [k, v] : r.headers) {
      std::string lower = k;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      s.headers[lower] = v;
    }
    s.body = r.body;
    s.json = Json::parse(r.body, nullptr, false);
    Handler h;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      auto it = handlers_.find(s.path);
      if (it != handlers_.end()) h = it->second;
    }
    if (!h) return netwk::HttpResponse{404, {}, "404: Not Found"};
    return h(s);
  }

  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<SeenCall> seen_;
};

inline constexpr const char* kServer = "https://central.lumarest.test";
inline constexpr const char* kDeviceGUID = "0b7e5d5e-3c1f-4a8e-9a55-1d2f3e4a5b6c";

class AccountFixture : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    logging::UpdateSettings("trace", {"daemon", "sync", "startup", "remote-cli"});
    SetAccountDeps(AccountDeps{.newClient = central_.Factory(),
                               .clock = clock_,
                               .getEnv = [this](const std::string& name) -> std::optional<std::string> {
                                 std::lock_guard lock(envMu_);
                                 auto it = env_.find(name);
                                 if (it == env_.end()) return std::nullopt;
                                 return it->second;
                               },
                               .registry = &registry_,
                               .hostname = [] { return std::string("DESKTOP-7"); }});
    program_ = std::make_shared<Program>(clock_);
    SetRunningProgram(program_);
    Mutate([](models::Config& c) {
      c.ConfigServer = kServer;
      c.GUID = kDeviceGUID;
    });
  }
  void TearDown() override {
    StopInviteTaskForTest();
    ClearPendingFields();
    SetAccountDeps({});
    ServiceFixture::TearDown();
  }

  void Mutate(const std::function<void(models::Config&)>& fn) {
    auto& cm = models::GetConfigManager();
    models::Config* live = cm.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    fn(*live);
    ASSERT_TRUE(cm.SaveWhileLocked().ok());
  }
  models::Config Copy() { return models::GetConfigManager().GetConfigCopy(); }
  std::string RawOnDisk() {
    auto text = platform::ReadWholeFile(config::Dirs().configFile);
    return text ? *text : std::string();
  }
  models::Config OnDisk() {
    models::Config c;
    auto text = platform::ReadWholeFile(config::Dirs().configFile);
    EXPECT_TRUE(text.ok());
    if (text) {
      EXPECT_TRUE(models::DecodeConfig(*text, c).ok());
    }
    return c;
  }
  void SetEnv(const std::string& name, const std::string& value) {
    std::lock_guard lock(envMu_);
    env_[name] = value;
  }
  // Takes a pending sync request of the running program.
  bool SyncRequested() {
    return program_->Requests()->Wait(*clock_, clock_->Now(), {}) == SyncRequests::Woken::kRequest;
  }
  void SetRegistryGUID(const std::string& text) {
    registry_.Set(platform::RegHive::kLocalMachine, registry::kIdentityKey, registry::kIdentityValue,
                  platform::RegValue{.text = text});
  }
  std::string RegistryGUID() {
    const platform::RegValue* v =
        registry_.Get(platform::RegHive::kLocalMachine, registry::kIdentityKey, registry::kIdentityValue);
    return v ? v->text : "";
  }

  // A registered method as the pipe would call it: from root (elevated) or from uid 65534, with
  // the elevation rule of its row.
  common::Result<rpcclient::Map> Call(const std::string& method, const rpcclient::Map& args, bool elevated = false) {
    auto entry = methods_.Find(method);
    if (!entry) return common::Error("not registered: " + method);
    const std::int64_t uid = elevated ? 0 : 65534;
    platform::PipeCaller caller{.known = true, .elevated = elevated, .pid = 1, .uid = uid, .user = std::to_string(uid)};
    if (entry->access == daemonrpc::Access::kElevated && !elevated) return common::Error(daemonrpc::kNeedsElevation);
    return entry->handler(args, caller);
  }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  daemonrpc::MethodTable methods_;
  FakeCentral central_;
  registry::testing::FakeRegistry registry_;
  std::shared_ptr<Program> program_;
  std::mutex envMu_;
  std::map<std::string, std::string> env_;
};

}  // namespace lumarest::daemon::testing
