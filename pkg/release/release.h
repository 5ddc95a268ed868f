#pragma once
// Releases of this program on the download server: what a typed target names, where its
// installer and version file live, what the version file says, and whether a downloaded
// installer may run. Pure: no clock, no network, no files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::release {

// The command-line-only mark on a target (beta-cli): the same installer, kept on the channel.
inline constexpr std::string_view kCLIMark = "-cli";
// The version file is read to this many bytes at most; the rest is ignored.
inline constexpr std::size_t kMaxManifestBytes = 65536;
// No installer is taken past this size, whatever its version file says.
inline constexpr std::int64_t kMaxInstallerBytes = std::int64_t{512} << 20;
// Prefix of the private folder each install here gets in the temporary folder.
inline constexpr std::string_view kWorkFolderPrefix = "LumarestUpgrade-";

// "latest", "daily", "beta" (or a unique prefix of one), or a version X.Y.Z; trimmed and
// lower-cased. Errors carry the texts the command prints.
common::Result<std::string> ResolveUpgradeTarget(std::string_view given);

// The folder below the operating system's one: "" latest, "beta/", "daily/", "archive/" else.
std::string ChannelFolder(std::string_view target);

struct PackageTarget {
  std::string OS;
  std::string Kind;
  std::string Arch;
  bool CLIOnly = false;
  bool EdgeNode = false;

  common::Result<std::string> PackageFile(std::string_view target) const;
  // base has no trailing slash.
  common::Result<std::string> PackageURL(std::string_view base, std::string_view target) const;
};
// This machine: windows, amd64.
PackageTarget CurrentTarget(bool cliOnly);

struct VerManifest {
  std::string Version;
  std::string Build;
  std::string Arch;
  std::int64_t Size = 0;
  std::string SHA256;  // lower case; empty when absent
};
// "Key: value" lines; at most kMaxManifestBytes of text are looked at.
common::Result<VerManifest> ParseVerManifest(std::string_view text);

// The installer as it lies on disk after the last write, measured and hashed from the file.
struct DownloadedFile {
  std::int64_t bytes = 0;
  std::string sha256;  // 64 lower-case hex digits
};
// Refused before any byte is fetched: a version file without a digest.
common::Status RequireDigest(std::string_view url, const VerManifest& m);
// The largest body the download may take: the manifest's Size when it gives one, never more than
// kMaxInstallerBytes.
std::int64_t DownloadLimit(const VerManifest& m);
// Whether the file may be started: its size (when the manifest gives one) and its digest.
common::Status VerifyDownload(std::string_view url, const VerManifest& m, const DownloadedFile& file);
// The error for a body that ran past DownloadLimit.
common::Error DownloadTooLong(std::string_view url, const VerManifest& m);

// The batch file that runs the installer silently and removes it and itself. A path that cmd.exe
// would read as anything but a path (% " ^ & | < > or a line end) is refused.
common::Result<std::string> InstallerScript(const std::string& installer, const std::string& installLog,
                                            const std::string& script);

// A line of the handed-over child that ends the follow.
bool UpgradeDone(std::string_view line);

// The words of the command: "channel" and its words, or a target word and force flags.
struct UpgradeWords {
  bool channel = false;
  std::vector<std::string> channelArgs;
  bool force = false;
  std::optional<std::string> arg;  // the first word left after the force words
};
UpgradeWords SplitUpgradeWords(const std::vector<std::string>& words);

// What to install, from the stored channel (empty: latest) and the typed word.
struct TargetChoice {
  std::string target;
  bool cliOnly = false;
  // The stored channel to write, when the agent runs; empty: leave it.
  std::string store;
  // The stored channel did not resolve and was reset to latest.
  bool storedInvalid = false;
};
common::Result<TargetChoice> ChooseTarget(std::string_view stored, const std::optional<std::string>& arg);

// "beta-cli force": what the agent is asked to run.
std::string RequestTarget(std::string_view target, bool cliOnly, bool force);

// Whether the agent is back after a handed-over upgrade: another build answers, or any build
// answers after the agent was seen down.
class DaemonBack {
 public:
  explicit DaemonBack(std::string ownBuild) : ownBuild_(std::move(ownBuild)) {}
  // answer: the agent's version and build, or nothing when it did not answer. The text to print
  // when it is back.
  std::optional<std::string> Check(const std::optional<std::pair<std::string, std::string>>& answer);

 private:
  std::string ownBuild_;
  bool wentDown_ = false;
};

}  // namespace lumarest::release
