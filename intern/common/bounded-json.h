#pragma once
// The one reader for JSON that comes from outside the process (pipe frames, server replies, files
// another program may have written). The nesting and the size are checked on the raw bytes before
// any tree is built, so a hostile text can neither exhaust the stack of a later recursive walk nor
// make the parser allocate without bound.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "intern/common/result.h"

namespace lumarest::common {

inline constexpr int kMaxJsonDepth = 64;

struct JsonLimits {
  std::size_t maxBytes;
  int maxDepth = kMaxJsonDepth;
};

// Size caps per use. A reply or file past its cap is refused whole.
inline constexpr std::size_t kMaxPipeFrameJson = 16u << 20;
inline constexpr std::size_t kMaxServerReplyJson = 32u << 20;
inline constexpr std::size_t kMaxSmallReplyJson = 1u << 20;
inline constexpr std::size_t kMaxStateFileJson = 32u << 20;

// Checks the size and the nesting only. kInvalid on excess, naming which.
Status CheckJsonBounds(std::string_view text, const JsonLimits& limits);

// Parses text within limits. A syntax error reads as the parser's message (without the text it
// stopped on, which may hold part of a secret); every failure has kind kInvalid.
Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, const JsonLimits& limits);

// The parser's message without the quoted input it stopped on.
std::string JsonErrorText(const std::exception& e);

}  // namespace lumarest::common
