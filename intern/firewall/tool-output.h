#pragma once
// Readers of the English output of netsh and route.exe. Lines may end in CRLF or LF; a text
// larger than kMaxToolOutputBytes is refused.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "intern/common/result.h"

namespace lumarest::firewall {

inline constexpr std::size_t kMaxToolOutputBytes = 1u << 20;

// "route print 0.0.0.0": the Interface column of the first default-route row, or empty.
common::Result<std::string> DefaultRouteInterfaceIP(std::string_view routePrint);

// "netsh interface ipv4 show address": the name of the interface that holds ip, or empty.
common::Result<std::string> InterfaceNameByIP(std::string_view showAddress, std::string_view ip);

// "netsh interface ipv4 show interface": the Idx of the row whose whole Name is name, or empty.
common::Result<std::string> InterfaceIdxByName(std::string_view showInterface, std::string_view name);

// "Key : value" lines of one word each; a later key wins.
common::Result<std::map<std::string, std::string>> NetshListToMap(std::string_view text);

}  // namespace lumarest::firewall
