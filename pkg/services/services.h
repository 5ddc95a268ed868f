#pragma once
// Named services behind well-known TCP ports: labels, how to open them, a device's default port.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intern/common/fields.h"

namespace lumarest::services {

struct Def {
  int Port = 0;
  std::string Proto;
  std::string Label;

  static constexpr auto Fields() {
    return std::make_tuple(common::Field("Port", &Def::Port), common::Field("Proto", &Def::Proto),
                           common::Field("Label", &Def::Label));
  }
  bool operator==(const Def& o) const { return common::FieldsEqual(*this, o); }
};

inline constexpr std::size_t kMaxPorts = 64;
inline constexpr std::size_t kMaxLabelChars = 24;

const std::vector<Def>& DefaultDefs();

bool Valid(int port, std::string_view proto, std::string_view label);
// Defaults, then the valid custom entries over them (new ports only up to kMaxPorts), by port.
std::vector<Def> Merge(const std::vector<Def>& defaults, const std::vector<Def>& custom);
std::vector<int> Ports(const std::vector<Def>& defs);
std::optional<Def> Lookup(const std::vector<Def>& defs, int port);
// (port text, proto): the lowest https port, else the lowest http port, else the lowest port.
std::pair<std::string, std::string> DefaultPortService(std::string_view ports, const std::vector<Def>& defs);

}  // namespace lumarest::services
