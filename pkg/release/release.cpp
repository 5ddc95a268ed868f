#include "pkg/release/release.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <regex>

#include "intern/common/quote.h"

namespace lumarest::release {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsVersion(std::string_view s) {
  static const std::regex* re = new std::regex(R"(^[0-9]+\.[0-9]+\.[0-9]+$)");
  return std::regex_match(s.begin(), s.end(), *re);
}

}  // namespace

common::Result<std::string> ResolveUpgradeTarget(std::string_view given) {
  const std::string s = Lower(Trim(given));
  if (s.empty())
    return common::Error("no channel or version given (use latest, daily, beta, or X.Y.Z)", common::ErrorKind::kInvalid);
  if (IsVersion(s)) return s;
  std::vector<std::string> matches;
  for (const char* channel : {"latest", "daily", "beta"})
    if (std::string_view(channel).substr(0, s.size()) == s) matches.emplace_back(channel);
  if (matches.size() == 1) return matches.front();
  return common::Error(
      fmt::format("invalid channel/version {} (use latest, daily, beta, or X.Y.Z)", common::Quote(std::string(given))),
      common::ErrorKind::kInvalid);
}

std::string ChannelFolder(std::string_view target) {
  if (target == "latest") return "";
  if (target == "beta") return "beta/";
  if (target == "daily") return "daily/";
  return "archive/";
}

common::Result<std::string> PackageTarget::PackageFile(std::string_view target) const {
  if (OS == "windows") return fmt::format("LumarestInstaller-Windows_{}.exe", target);
  return common::Error(fmt::format("no package for operating system {}", common::Quote(OS)), common::ErrorKind::kInvalid);
}

common::Result<std::string> PackageTarget::PackageURL(std::string_view base, std::string_view target) const {
  auto file = PackageFile(target);
  if (!file) return file.error();
  return fmt::format("{}/{}/{}{}", base, OS, ChannelFolder(target), *file);
}

PackageTarget CurrentTarget(bool cliOnly) {
  return PackageTarget{.OS = "windows", .Kind = "", .Arch = "amd64", .CLIOnly = cliOnly, .EdgeNode = false};
}

common::Result<VerManifest> ParseVerManifest(std::string_view text) {
  if (text.size() > kMaxManifestBytes) text = text.substr(0, kMaxManifestBytes);
  VerManifest m;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (key == "Version") {
      m.Version = value;
    } else if (key == "Build") {
      m.Build = value;
    } else if (key == "Arch") {
      m.Arch = value;
    } else if (key == "Size") {
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      m.Size = ec == std::errc() && end == value.data() + value.size() ? n : 0;
    } else if (key == "SHA256") {
      m.SHA256 = Lower(value);
    }
  }
  if (m.Version.empty() || m.Build.empty()) return common::Error("missing Version/Build", common::ErrorKind::kInvalid);
  if (!m.SHA256.empty() && !IsHex64(m.SHA256))
    return common::Error(fmt::format("malformed SHA256 {}", common::Quote(m.SHA256)), common::ErrorKind::kInvalid);
  return m;
}

common::Status RequireDigest(std::string_view url, const VerManifest& m) {
  if (m.SHA256.empty())
    return common::Error(fmt::format("download {}: the manifest has no SHA256, refusing to install", url),
                         common::ErrorKind::kDenied);
  return {};
}

std::int64_t DownloadLimit(const VerManifest& m) {
  return m.Size >= 1 ? std::min(m.Size, kMaxInstallerBytes) : kMaxInstallerBytes;
}

common::Error DownloadTooLong(std::string_view url, const VerManifest& m) {
  if (m.Size >= 1 && m.Size <= kMaxInstallerBytes)
    return common::Error(fmt::format("download {}: got more than {} bytes, the manifest says {}", url, m.Size, m.Size),
                         common::ErrorKind::kInvalid);
  return common::Error(fmt::format("download {}: more than {} bytes, refusing to install", url, kMaxInstallerBytes),
                       common::ErrorKind::kInvalid);
}

common::Status VerifyDownload(std::string_view url, const VerManifest& m, const DownloadedFile& file) {
  if (auto st = RequireDigest(url, m); !st) return st;
  if (file.bytes > kMaxInstallerBytes) return DownloadTooLong(url, m);
  if (m.Size >= 1 && file.bytes != m.Size)
    return common::Error(fmt::format("download {}: got {} bytes, the manifest says {}", url, file.bytes, m.Size),
                         common::ErrorKind::kInvalid);
  if (file.sha256 != m.SHA256)
    return common::Error(fmt::format("download {}: SHA256 {:.12} does not match the manifest's {:.12}", url,
                                     file.sha256, m.SHA256),
                         common::ErrorKind::kInvalid);
  return {};
}

common::Result<std::string> InstallerScript(const std::string& installer, const std::string& installLog,
                                            const std::string& script) {
  for (const std::string* path : {&installer, &installLog, &script}) {
    if (path->find_first_of(std::string_view("%\"^&|<>\r\n\0", 10)) != std::string::npos)
      return common::Error(fmt::format("the path {} holds a character a batch script would not read as a path",
                                       common::Quote(*path)),
                           common::ErrorKind::kInvalid);
  }
  return fmt::format(
      "@echo off\r\n\"{}\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /LOG=\"{}\"\r\ndel \"{}\" 2>nul\r\ndel \"{}\" 2>nul\r\n",
      installer, installLog, installer, script);
}

bool UpgradeDone(std::string_view line) {
  return line.find("'lumarest version'") != std::string_view::npos || line.starts_with("Already on") ||
         line.starts_with("Upgrade incomplete") || line.starts_with("Error");
}

UpgradeWords SplitUpgradeWords(const std::vector<std::string>& words) {
  UpgradeWords out;
  if (!words.empty() && words.front() == "channel") {
    out.channel = true;
    out.channelArgs.assign(words.begin() + 1, words.end());
    return out;
  }
  for (const auto& w : words) {
    if (Lower(w) == "force") {
      out.force = true;
    } else if (!out.arg) {
      out.arg = w;
    }
  }
  return out;
}

common::Result<TargetChoice> ChooseTarget(std::string_view stored, const std::optional<std::string>& arg) {
  TargetChoice c;
  std::string channel(stored.empty() ? "latest" : stored);
  if (EndsWith(channel, kCLIMark)) {
    c.cliOnly = true;
    channel.resize(channel.size() - kCLIMark.size());
  }
  auto fromStored = [&]() {
    auto r = ResolveUpgradeTarget(channel);
    if (r) {
      c.target = *r;
    } else {
      c.storedInvalid = true;
      c.target = "latest";
      c.store = "latest";
    }
  };
  if (!arg) {
    fromStored();
    return c;
  }
  std::string word = *arg;
  if (word == "cli") {
    c.cliOnly = true;
    fromStored();
  } else {
    if (EndsWith(Lower(word), kCLIMark)) {
      c.cliOnly = true;
      word.resize(word.size() - kCLIMark.size());
    }
    auto r = ResolveUpgradeTarget(word);
    if (!r) return r.error();
    c.target = *r;
  }
  c.store = c.target + (c.cliOnly ? std::string(kCLIMark) : "");
  return c;
}

std::string RequestTarget(std::string_view target, bool cliOnly, bool force) {
  return std::string(target) + (cliOnly ? std::string(kCLIMark) : "") + (force ? " force" : "");
}

std::optional<std::string> DaemonBack::Check(const std::optional<std::pair<std::string, std::string>>& answer) {
  if (!answer) {
    wentDown_ = true;
    return std::nullopt;
  }
  if (answer->second != ownBuild_ || wentDown_)
    return fmt::format("Lumarest is running {} ({}).", answer->first, answer->second);
  return std::nullopt;
}

}  // namespace lumarest::release
