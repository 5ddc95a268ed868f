#include "intern/common/bounded-json.h"

#include <string>

namespace lumarest::common {

Status CheckJsonBounds(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.maxBytes) {
    return Error("JSON text too large (" + std::to_string(text.size()) + " bytes, limit " +
                     std::to_string(limits.maxBytes) + ")",
                 ErrorKind::kInvalid);
  }
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limits.maxDepth) {
          return Error("JSON nesting deeper than " + std::to_string(limits.maxDepth) + " levels",
                       ErrorKind::kInvalid);
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return {};
}

std::string JsonErrorText(const std::exception& e) {
  std::string what = e.what();
  if (auto cut = what.find("; last read:"); cut != std::string::npos) what.erase(cut);
  return what;
}

namespace {

template <typename J>
Result<J> Parse(std::string_view text, const JsonLimits& limits) {
  if (auto st = CheckJsonBounds(text, limits); !st.ok()) return st.error();
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(JsonErrorText(e), ErrorKind::kInvalid);
  }
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits) {
  return Parse<nlohmann::json>(text, limits);
}

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, const JsonLimits& limits) {
  return Parse<nlohmann::ordered_json>(text, limits);
}

}  // namespace lumarest::common
