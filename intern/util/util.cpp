#include "intern/util/util.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>
#include <mutex>

namespace lumarest::util {

const Words FoundWords{{true, "found"}, {false, "not found"}};
const Words YNWords{{true, "Y"}, {false, "N"}};
const Words YesNoWords{{true, "Yes"}, {false, "No"}};
const Words OnOffWords{{true, "on"}, {false, "off"}};
const Words EnabledWords{{true, "Enabled"}, {false, "Disabled"}};
const Words ConnectedWords{{true, "Connected"}, {false, "Offline"}};
const Words RunningWords{{true, "Running"}, {false, "Stopped"}};
const Words OnlineWords{{true, "Online"}, {false, "Offline"}};

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

common::Result<bool> YesNoToBool(std::string_view word) {
  static const std::vector<std::string> yes = {"y",  "yes",    "true",    "on",     "1",    "en",
                                               "enable", "enabled", "active", "start", "up"};
  static const std::vector<std::string> no = {"n",       "no",       "false",    "off",  "0",   "dis",
                                              "disable", "disabled", "inactive", "stop", "down"};
  const std::string w = Lower(Trim(word));
  if (IsInSlice(yes, w)) return true;
  if (IsInSlice(no, w)) return false;
  return common::Error("invalid input: " + std::string(word), common::ErrorKind::kInvalid);
}

bool IsInSlice(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

int StringToInt(std::string_view text, int fallback) {
  int v = 0;
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return fallback;
  return v;
}

bool ErrorMatch(const common::Error& err, const std::vector<std::string>& texts) {
  const std::string msg = Lower(err.Message());
  for (const auto& t : texts)
    if (msg.find(Lower(t)) != std::string::npos) return true;
  return false;
}

std::string InputText(std::string_view prompt, std::istream& in, std::ostream& out) {
  out << prompt << ":" << std::flush;
  std::string line;
  // A line cut off by the end of input still counts, after the end is reported.
  if (!std::getline(in, line) || in.eof()) out << (in.eof() ? "EOF" : "read error") << "\n";
  return Trim(line);
}

std::string InputText(std::string_view prompt) {
  // One reader over standard input for every prompt, so that text typed ahead is kept.
  static std::mutex mu;
  std::lock_guard lock(mu);
  return InputText(prompt, std::cin, std::cout);
}

}  // namespace lumarest::util
