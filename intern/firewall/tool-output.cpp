#include "intern/firewall/tool-output.h"

#include <fmt/format.h>

#include <vector>

namespace lumarest::firewall {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

common::Status CheckSize(std::string_view text) {
  if (text.size() > kMaxToolOutputBytes)
    return common::Error(fmt::format("tool output of {} bytes is larger than {} bytes", text.size(), kMaxToolOutputBytes));
  return common::Ok();
}

// Calls f with each line, its CR dropped, until f answers true.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// Up to max blank-separated fields; the rest of the line (leading blanks dropped) in *rest.
std::vector<std::string_view> Fields(std::string_view line, std::size_t max = SIZE_MAX,
                                     std::string_view* rest = nullptr) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (out.size() < max) {
    i = line.find_first_not_of(kBlanks, i);
    if (i == std::string_view::npos) break;
    const auto end = line.find_first_of(kBlanks, i);
    out.push_back(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    i = end;
    if (i == std::string_view::npos) break;
  }
  if (rest) *rest = i == std::string_view::npos ? std::string_view() : Trim(line.substr(i));
  return out;
}

bool AllDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

common::Result<std::string> DefaultRouteInterfaceIP(std::string_view routePrint) {
  if (auto st = CheckSize(routePrint); !st.ok()) return st.error();
  std::string out;
  ForEachLine(routePrint, [&](std::string_view line) {
    const auto f = Fields(line, 5);
    if (f.size() < 5 || f[0] != "0.0.0.0" || f[1] != "0.0.0.0") return false;
    out = std::string(f[3]);
    return true;
  });
  return out;
}

common::Result<std::string> InterfaceNameByIP(std::string_view showAddress, std::string_view ip) {
  if (auto st = CheckSize(showAddress); !st.ok()) return st.error();
  constexpr std::string_view kHeading = "Configuration for interface";
  constexpr std::string_view kLabel = "IP Address:";
  std::string current, out;
  ForEachLine(showAddress, [&](std::string_view raw) {
    const auto line = Trim(raw);
    if (line.substr(0, kHeading.size()) == kHeading) {
      const auto open = line.find('"'), close = line.rfind('"');
      if (open != std::string_view::npos && close != open) current = std::string(line.substr(open + 1, close - open - 1));
      return false;
    }
    const auto at = line.find(kLabel);
    if (at == std::string_view::npos || ip.empty() || Trim(line.substr(at + kLabel.size())) != ip) return false;
    out = current;
    return true;
  });
  return out;
}

common::Result<std::string> InterfaceIdxByName(std::string_view showInterface, std::string_view name) {
  if (auto st = CheckSize(showInterface); !st.ok()) return st.error();
  std::string out;
  const auto want = Trim(name);
  if (want.empty()) return out;
  ForEachLine(showInterface, [&](std::string_view line) {
    std::string_view rest;
    const auto f = Fields(line, 4, &rest);
    // The heading and the dashes under it are not rows: a row's Idx is a number.
    if (f.size() < 4 || !AllDigits(f[0]) || rest != want) return false;
    out = std::string(f[0]);
    return true;
  });
  return out;
}

common::Result<std::map<std::string, std::string>> NetshListToMap(std::string_view text) {
  if (auto st = CheckSize(text); !st.ok()) return st.error();
  std::map<std::string, std::string> out;
  ForEachLine(text, [&](std::string_view line) {
    const auto f = Fields(line, 3);
    if (f.size() >= 3 && f[1] == ":") out[std::string(f[0])] = std::string(f[2]);
    return false;
  });
  return out;
}

}  // namespace lumarest::firewall
