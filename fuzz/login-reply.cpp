// The central service's answer to a login request.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/lumarest/daemon/account/replies.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = daemon::ParseLoginReply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (answer && !answer->is_object()) std::abort();
  if (answer) {
    // What the login reads from it.
    for (const char* key : {"Error", "Username", "AuthToken", "AccountID", "NodeID"})
      if (auto it = answer->find(key); it != answer->end()) (void)it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return 0;
}
