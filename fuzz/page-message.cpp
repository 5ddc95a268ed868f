// The desktop window's call messages from its page: read through the bounded reader; whatever is
// taken has a method name and an argument list, and is answered by a table without a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/lumarest-ui/app/shell/page-host.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = app::ParsePageMessage(text);
  if (!msg) return 0;
  if (msg->method.empty() || !msg->args.is_array()) std::abort();
  // The events' writer takes any payload the reader took.
  const std::string script = app::EventQueue::Script(msg->method, msg->args);
  if (script.rfind("window.__lm&&__lm.emit(", 0) != 0) std::abort();
  return 0;
}
