#pragma once
// Text helpers of the status views: column padding that counts characters rather than bytes,
// name shortening and age texts.
#include <cstddef>
#include <string>
#include <string_view>

#include "intern/common/clock.h"

namespace lumarest::client {

// Characters (UTF-8 code points) in s.
std::size_t CharCount(std::string_view s);
// s right-aligned (PadLeft) or left-aligned (PadRight) in width characters; never cut.
std::string PadLeft(std::string_view s, std::size_t width);
std::string PadRight(std::string_view s, std::size_t width);
// Blanks trimmed; a text of more than n characters becomes its first n-1 characters and "…".
std::string Ellipsis(std::string_view s, std::size_t n);
// "-" for the zero time, else "12s ago", "3:07 ago", "25m ago", "4h ago", "2d ago", or the local
// date as year/month/day once a week old.
std::string Timeago(common::TimePoint t, common::TimePoint now);
std::string Timeago(common::TimePoint t);

}  // namespace lumarest::client
