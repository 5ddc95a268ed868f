// A proposed configuration server's answer to the ping that checks it before it is adopted.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/lumarest/daemon/account/replies.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = daemon::ParsePingReply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (answer && !answer->is_object()) std::abort();
  if (answer) {
    for (const char* key : {"status", "service"})
      if (auto it = answer->find(key); it != answer->end()) (void)it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return 0;
}
