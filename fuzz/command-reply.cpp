// The server's commands inside a configuration reply, with and without an error, and its answer
// to the acknowledgement of a termination.
#include <cstdint>
#include <mutex>
#include <string>

#include "cmd/lumarest/daemon/account/account-deps.h"
#include "cmd/lumarest/daemon/account/server-commands.h"
#include "fuzz/fuzz-support.h"
#include "intern/common/bounded-json.h"
#include "intern/models/config-manager.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzzing::DataFolder();
  static const models::Config base = [] {
    models::Config c = models::NewConfig();
    c.Username = "alice@example.net";
    c.AuthToken = "tok-1";
    c.Authenticated = true;
    return c;
  }();
  std::string body(reinterpret_cast<const char*>(data), size);
  daemon::AccountDeps deps;
  deps.newClient = [body](std::chrono::milliseconds) { return std::make_unique<fuzzing::CannedClient>(body); };
  daemon::SetAccountDeps(std::move(deps));
  daemon::SendTerminateAccepted("https://central.test", "alice@example.net", "tok-1", "guid-1");

  auto reply = common::ParseOrderedJson(body, {.maxBytes = common::kMaxServerReplyJson});
  if (!reply || !reply->is_object()) return 0;
  auto& m = models::GetConfigManager();
  models::Config* live = m.GetConfigInstance();
  std::unique_lock lock(models::ConfigLock);
  const daemon::CommandHooks hooks;
  *live = base;
  (void)daemon::ApplyCommands(m, *live, *reply, hooks);
  *live = base;
  (void)daemon::ErrorReply(m, *live, *reply, "refused", hooks);
  return 0;
}
