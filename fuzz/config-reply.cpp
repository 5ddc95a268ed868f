// The configuration server's reply to a sync, decoded and applied to the stored configuration
// (gzip or plain) as the agent does after each download.
#include <cstdint>
#include <mutex>
#include <string>

#include "cmd/lumarest/daemon/download/config-download.h"
#include "fuzz/fuzz-support.h"
#include "intern/models/config-manager.h"
#include "intern/models/peer-state.h"

using namespace lumarest;

namespace {

// The same logged-in device before every input.
void FreshDevice() {
  static const models::Config base = [] {
    models::Config c = models::NewConfig();
    c.ConfigServer = "https://central.test";
    c.Username = "alice@example.net";
    c.AuthToken = "tok-1";
    c.Authenticated = true;
    c.AccountID = "acct-1";
    return c;
  }();
  models::ResetConfigManagerForTest();
  models::ResetPeerStateManagerForTest();
  auto& m = models::GetConfigManager();
  models::Config* live = m.GetConfigInstance();
  std::unique_lock lock(models::ConfigLock);
  *live = base;
  (void)m.SaveWhileLocked();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzzing::DataFolder();
  FreshDevice();
  std::string body(reinterpret_cast<const char*>(data), size);
  daemon::DownloadDeps deps;
  deps.newClient = [body](std::chrono::milliseconds) { return std::make_unique<fuzzing::CannedClient>(body); };
  deps.hostname = [] { return std::string("host"); };
  deps.restartAgent = [] { return common::Status(); };
  (void)daemon::ConfigDownload(std::move(deps));
  return 0;
}
