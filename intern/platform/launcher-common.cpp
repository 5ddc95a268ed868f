#include <cctype>
#include <filesystem>
#include <system_error>

#include "intern/platform/launcher.h"
#include "intern/platform/platform.h"
#include "intern/platform/registry.h"

namespace lumarest::platform {
namespace fs = std::filesystem;

namespace {

char ListSeparator(LaunchFlavour f) { return f == LaunchFlavour::kWindows ? ';' : ':'; }

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

bool IsExecutableFile(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(fs::path(path), ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (st.permissions() & exec) != fs::perms::none;
}

std::string LastElement(const std::string& path) {
  const auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string LowerExt(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string Trim(std::string_view s, std::string_view set) {
  const auto b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(set);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::vector<std::string> SearchPathEntries(LaunchFlavour flavour, std::string_view pathValue) {
  std::vector<std::string> out;
  const char sep = ListSeparator(flavour);
  std::size_t start = 0;
  while (start <= pathValue.size()) {
    auto end = pathValue.find(sep, start);
    if (end == std::string_view::npos) end = pathValue.size();
    std::string entry(pathValue.substr(start, end - start));
    if (flavour == LaunchFlavour::kWindows) entry = Trim(entry, "\"");
    // An empty entry would mean the current folder: never a place to pick programs from.
    if (!entry.empty()) out.push_back(std::move(entry));
    start = end + 1;
  }
  return out;
}

std::string FindInSearchPath(LaunchFlavour flavour, std::string_view pathValue, const std::string& name) {
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) return {};
  for (const auto& dir : SearchPathEntries(flavour, pathValue)) {
    // Relative entries would resolve against whatever folder the program runs in.
    if (!fs::path(dir).is_absolute()) continue;
    const std::string candidate = JoinPath(dir, name);
    if (flavour == LaunchFlavour::kLinux ? IsExecutableFile(candidate) : IsRegularFile(candidate)) return candidate;
  }
  return {};
}

std::string ExpandEnvRefs(std::string_view text, const std::function<std::string(const std::string&)>& env) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('%', i);
    if (open == std::string_view::npos) break;
    const auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string name(text.substr(open + 1, close - open - 1));
    const std::string value = name.empty() ? std::string() : env(name);
    if (name.empty() || value.empty()) {
      out.append(text.substr(open, close - open));
      i = close;  // the closing % may open the next reference
      continue;
    }
    out += value;
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

std::string AppPathFromRegistry(Registry& reg, const std::string& exeName,
                                const std::function<bool(const std::string&)>& isFile) {
  if (exeName.empty() || exeName.find_first_of("/\\") != std::string::npos) return {};
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + exeName;
  for (RegHive hive : {RegHive::kCurrentUser, RegHive::kLocalMachine}) {
    auto v = ReadRegValue(reg, hive, key, "");
    if (!v || (v->type != RegType::kSz && v->type != RegType::kExpandSz)) continue;
    std::string text = v->text;
    if (v->type == RegType::kExpandSz)
      text = ExpandEnvRefs(text, [](const std::string& n) { return GetEnv(n).value_or(""); });
    text = Trim(text, "\" \t");
    if (!text.empty() && isFile(text)) return text;
  }
  return {};
}

common::Status CheckProgramFor(LaunchFlavour flavour, const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(fs::path(path), ec);
  if (ec || !fs::exists(st)) {
    return common::Error("stat " + path + ": " + (ec ? ec.message() : std::string("no such file or directory")),
                         common::ErrorKind::kNotExist);
  }
  const std::string name = LastElement(path);
  if (flavour == LaunchFlavour::kWindows) {
    if (fs::is_directory(st) || LowerExt(name) != ".exe")
      return common::Error(name + " is not a program (.exe)", common::ErrorKind::kInvalid);
    return common::Ok();
  }
  if (!IsExecutableFile(path)) return common::Error(name + " is not a program (an executable file)", common::ErrorKind::kInvalid);
  return common::Ok();
}

bool CmdSafeArg(std::string_view arg) {
  if (arg.empty()) return false;
  for (char c : arg) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain && std::string_view("-._@:/").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::string> FileChoiceFromTestSetting() {
  auto v = GetEnv(kFileChoiceTestSetting);
  if (!v || v->empty()) return std::nullopt;
  if (*v == kFileChoiceCancelled) return std::string();
  return v;
}

std::string Launcher::FindOnPath(const std::string& name) {
  return FindInSearchPath(Flavour(), GetEnv("PATH").value_or(""), name);
}

bool Launcher::PathExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::path(path), ec);
}

common::Status Launcher::CheckProgram(const std::string& path) { return CheckProgramFor(Flavour(), path); }

}  // namespace lumarest::platform
