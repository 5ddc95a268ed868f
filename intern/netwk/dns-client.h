#pragma once
// A small DNS client of its own (A records over UDP), so that a name can be asked of a chosen
// server around the operating system's resolver.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::netwk {

// The query datagram for an A record of name, recursion desired.
common::Result<std::vector<std::uint8_t>> EncodeAQuery(std::uint16_t id, std::string_view name);
// The IPv4 addresses of the answer to query id. A name error gives kNotExist.
common::Result<std::vector<std::string>> DecodeAResponse(std::uint16_t id, const std::uint8_t* data, std::size_t len);
// Asks server ("a.b.c.d:53") for name's A records.
common::Result<std::vector<std::string>> QueryA(const std::string& server, const std::string& name,
                                                std::chrono::milliseconds limit);

}  // namespace lumarest::netwk
