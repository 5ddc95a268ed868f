#include "intern/rpcclient/json-text.h"

#include "intern/common/bounded-json.h"

namespace lumarest::rpcclient::jsontext {

void AppendString(std::string& out, std::string_view s) { common::AppendJsonString(out, s); }

void AppendReal(std::string& out, double v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // A real that reads like an integer keeps its kind on the way back.
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

}  // namespace lumarest::rpcclient::jsontext
