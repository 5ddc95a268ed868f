// What netsh prints about interfaces and addresses. The first byte picks the reader; the first
// line of the rest is the name or address looked up and the remainder the tool's output. Whatever
// the text, an answer is one clean field (or empty), never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "intern/firewall/tool-output.h"

using namespace lumarest::firewall;

namespace {
bool HasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto nl = all.find('\n');
  const std::string_view query = all.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
  switch (data[0] % 3) {
    case 0: {
      auto idx = InterfaceIdxByName(text, query);
      if (idx.ok() && idx->find_first_not_of("0123456789") != std::string::npos) std::abort();
      break;
    }
    case 1: {
      auto name = InterfaceNameByIP(text, query);
      if (name.ok() && HasAny(*name, "\n")) std::abort();  // a name never spans lines
      break;
    }
    default: {
      auto m = NetshListToMap(all);
      if (m.ok())
        for (const auto& [k, v] : *m)
          if (k.empty() || v.empty() || HasAny(k, " \t\r\n") || HasAny(v, " \t\r\n")) std::abort();
    }
  }
  return 0;
}
