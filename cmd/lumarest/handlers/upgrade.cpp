#include "cmd/lumarest/handlers/upgrade.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "cmd/lumarest/daemon/core/service.h"
#include "cmd/lumarest/handlers/command-table.h"
#include "cmd/lumarest/handlers/output.h"
#include "cmd/lumarest/handlers/service-commands.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "intern/common/quote.h"
#include "intern/config/paths.h"
#include "intern/crypto/sha256.h"
#include "intern/logging/logging.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "intern/platform/process.h"
#include "intern/registry/registry.h"
#include "pkg/release/release.h"

#ifndef LUMAREST_DEFAULT_DOWNLOAD_BASE
#define LUMAREST_DEFAULT_DOWNLOAD_BASE "https://download.lumarest.net"
#endif

namespace lumarest::handlers {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using release::VerManifest;

namespace {

constexpr const char* kArea = "upgrade";
constexpr std::chrono::milliseconds kManifestTimeout = 30s;
constexpr std::chrono::milliseconds kDownloadTimeout = 15min;
constexpr common::Duration kFollowPause = 300ms;
constexpr common::Duration kAgentCheck = 2s;
constexpr common::Duration kFollowWait = 15min;
// A log line longer than this is shown in pieces rather than held whole.
constexpr std::size_t kMaxFollowLine = 64 * 1024;
const char* const kWorkFiles[] = {"LumarestInstaller.exe", "lumarest-upgrade.cmd", "lumarest-upgrade.log"};

std::mutex depsMu;
UpgradeDeps upgradeDeps;

UpgradeDeps Deps() {
  std::lock_guard lock(depsMu);
  UpgradeDeps d = upgradeDeps;
  if (!d.control) d.control = [](const std::string& verb) { return daemon::Control({verb}); };
  if (!d.call)
    d.call = [](const std::string& method, const rpcclient::Map& args) {
      return screens::Client().ElevateCallAgent(method, args);
    };
  if (!d.transport) d.transport = [](std::chrono::milliseconds t) { return netwk::BypassTransport(t); };
  if (!d.clock) d.clock = common::RealClock();
  if (!d.start)
    d.start = [](const std::string& path, const std::vector<std::string>& args) -> common::Status {
      auto pid = platform::StartDetachedTool(path, args);
      if (!pid) return pid.error();
      return {};
    };
  if (!d.getenv) d.getenv = platform::GetEnv;
  if (d.tempDir.empty()) d.tempDir = config::Dirs().tempDir;
  if (d.agentLog.empty()) d.agentLog = config::Dirs().agentLogFile;
  if (d.cmdExe.empty()) d.cmdExe = config::Dirs().cmdExe;
  if (d.buildVersion.empty()) d.buildVersion = config::BuildVersion;
  if (d.buildNumber.empty()) d.buildNumber = config::BuildNumber;
  return d;
}

void Print(const std::string& s) { Out() << s << std::flush; }

std::string ServiceState(const UpgradeDeps& d) {
  auto r = d.control("status");
  return r ? *r : std::string("Unknown");
}

using Build = std::pair<std::string, std::string>;

std::optional<Build> RunningDaemonBuild(const UpgradeDeps& d, const std::string& status) {
  if (status != "Running") return std::nullopt;
  auto r = d.call("Daemon.Version", {});
  if (!r) return std::nullopt;
  const auto* v = rpcclient::Get<std::string>(*r, "Version");
  const auto* b = rpcclient::Get<std::string>(*r, "Build");
  if (!v || !b || v->empty() || b->empty()) return std::nullopt;
  return Build{*v, *b};
}

common::Result<std::string> Base(const UpgradeDeps& d) {
  if (!d.downloadBase.empty()) return d.downloadBase;
  return DownloadBaseURL(platform::SystemRegistry());
}

common::Result<VerManifest> FetchManifest(const UpgradeDeps& d, const std::string& url) {
  auto client = d.transport(kManifestTimeout);
  auto resp = client->Do(netwk::HttpRequest{
      .url = url, .timeout = kManifestTimeout, .maxBody = release::kMaxManifestBytes, .keepPrefix = true});
  // Only a 404 reads as "not published": a failed lookup must not pass for one.
  if (!resp) return common::Error(fmt::format("fetch {}: {}", url, resp.error().Message()));
  if (resp->status == 404)
    return common::Error(fmt::format("{}: {}", ErrVersionNotPublished().Message(), url), ErrVersionNotPublished().Kind());
  if (resp->status != 200) return common::Error(fmt::format("fetch {}: HTTP {}", url, resp->status));
  auto m = release::ParseVerManifest(resp->body);
  if (!m) return common::Error(fmt::format("{}: {}", url, m.error().Message()), common::ErrorKind::kInvalid);
  return m;
}

struct Resolved {
  std::string url;
  VerManifest manifest;
};

common::Result<Resolved> ResolveTarget(const UpgradeDeps& d, const std::string& target, bool cliOnly) {
  auto base = Base(d);
  if (!base) return base.error();
  auto url = release::CurrentTarget(cliOnly).PackageURL(*base, target);
  if (!url) return url.error();
  auto m = FetchManifest(d, *url + ".ver");
  if (!m) return m.error();
  return Resolved{*url, *m};
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(fs::u8path(path), ec);
}

// The folders of earlier installs: only their known files, then the folder if that left it
// empty. Nothing else is followed or removed, whoever made a folder of that name.
void RemoveOldWorkFolders(const std::string& tempDir) {
  std::error_code ec;
  for (fs::directory_iterator it(fs::u8path(tempDir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(release::kWorkFolderPrefix, 0) != 0) continue;
    const std::string path = it->path().string();
    std::error_code kind;
    if (IsLink(path) || !fs::is_directory(fs::symlink_status(it->path(), kind))) continue;
    for (const char* f : kWorkFiles) {
      const fs::path file = it->path() / f;
      if (!IsLink(file.string())) RemoveQuietly(file.string());
    }
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

// The bytes verified.
common::Result<std::int64_t> DownloadVerified(const UpgradeDeps& d, const std::string& url, const std::string& path,
                                              const VerManifest& m) {
  if (auto st = release::RequireDigest(url, m); !st) return st.error();
  auto file = platform::WriteFileHandle::CreateNew(path);
  if (!file) return file.error();
  const auto limit = static_cast<std::size_t>(release::DownloadLimit(m));
  auto client = d.transport(kDownloadTimeout);
  auto resp = client->Do(netwk::HttpRequest{
      .url = url, .timeout = kDownloadTimeout, .maxBody = limit,
      .bodySink = [&](std::string_view piece) { return file->Write(piece); }});
  const auto closed = file->Close();
  if (!resp) {
    RemoveQuietly(path);
    if (resp.error().Message() == netwk::BodyTooLarge(limit).Message()) return release::DownloadTooLong(url, m);
    return common::Error(fmt::format("download {}: {}", url, resp.error().Message()));
  }
  if (resp->status != 200) {
    RemoveQuietly(path);
    return common::Error(fmt::format("download {}: HTTP {}", url, resp->status));
  }
  if (!closed) {
    RemoveQuietly(path);
    return common::Error(fmt::format("download {}: {}", url, closed.Message()));
  }
  // What runs is what lies on disk now, after the last write: hashed from the file itself.
  auto digest = crypto::Sha256File(path);
  if (!digest) {
    RemoveQuietly(path);
    return common::Error(fmt::format("download {}: {}", url, digest.error().Message()));
  }
  if (auto st = release::VerifyDownload(url, m, {digest->bytes, digest->sha256}); !st) {
    RemoveQuietly(path);
    return st.error();
  }
  return digest->bytes;
}

common::Status RunUpgrade(const UpgradeDeps& d, const std::string& target, bool cliOnly) {
  auto r = ResolveTarget(d, target, cliOnly);
  if (!r) return r.error();
  if (auto st = release::RequireDigest(r->url, r->manifest); !st) {
    logging::Warnf(kArea, "download failed: {}", st.Message());
    return st;
  }
  RemoveOldWorkFolders(d.tempDir);
  auto dir = platform::MakePrivateDir(d.tempDir, std::string(release::kWorkFolderPrefix));
  if (!dir) return common::Error(fmt::format("failed to make the upgrade folder: {}", dir.error().Message()));
  const std::string installer = platform::JoinPath(*dir, kWorkFiles[0]);
  const std::string script = platform::JoinPath(*dir, kWorkFiles[1]);
  const std::string installLog = platform::JoinPath(*dir, kWorkFiles[2]);
  auto text = release::InstallerScript(installer, installLog, script);
  if (!text) {
    std::error_code ec;
    fs::remove(fs::u8path(*dir), ec);
    return common::Error(fmt::format("failed to write upgrade script: {}", text.error().Message()));
  }

  logging::Debugf(kArea, "downloading {}", r->url);
  Print(fmt::format("Upgrading to {}...\n", target));
  Print(fmt::format("Downloading {}...\n", r->url));
  auto verified = DownloadVerified(d, r->url, installer, r->manifest);
  if (!verified) {
    logging::Warnf(kArea, "download failed: {}", verified.error().Message());
    std::error_code ec;
    fs::remove(fs::u8path(*dir), ec);
    return verified.error();
  }
  Print(fmt::format("Verified {} bytes, SHA256 ok (build {})\n", *verified, r->manifest.Build));

  auto f = platform::WriteFileHandle::CreateNew(script);
  common::Status written = f ? f->Write(*text) : common::Status(f.error());
  if (written && f) written = f->Close();
  if (!written) {
    RemoveQuietly(installer);
    return common::Error(fmt::format("failed to write upgrade script: {}", written.Message()));
  }
  if (auto st = d.start(d.cmdExe, {"/c", script}); !st) {
    RemoveQuietly(installer);
    RemoveQuietly(script);
    return common::Error(fmt::format("failed to launch installer: {}", st.Message()));
  }
  Print(fmt::format(
      "\n  *** Upgrade launched. Installing in the background. ***\n"
      "  *** The service will restart automatically.         ***\n\n"
      "  Install log: {}\n"
      "  Run 'lumarest version' in ~30 seconds to verify.\n\n",
      installLog));
  return {};
}

std::int64_t LogSize(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(fs::u8path(path), ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// Prints the child's lines from the agent log until its closing line, the agent's return or the
// longest wait.
void FollowUpgrade(const UpgradeDeps& d, const std::string& path, std::int64_t offset, common::Duration wait,
                   const std::function<std::optional<std::string>()>& daemonBack) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  if (!in) {
    Print(fmt::format("Progress is in the daemon log (open {}: cannot read the file); follow it with 'lumarest log'.\n",
                      path));
    return;
  }
  in.seekg(offset);
  if (!in) return;
  const auto deadline = d.clock->Now() + wait;
  auto nextCheck = d.clock->Now() + kAgentCheck;
  std::string partial;
  char buf[4096];
  while (d.clock->Now() < deadline) {
    std::size_t nl = partial.find('\n');
    if (nl == std::string::npos && partial.size() < kMaxFollowLine) {
      in.clear();
      in.read(buf, sizeof buf);
      const auto n = in.gcount();
      if (n > 0) {
        partial.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (d.clock->Now() >= nextCheck) {
        nextCheck = d.clock->Now() + kAgentCheck;
        if (auto back = daemonBack()) {
          Print(*back + "\n");
          return;
        }
      }
      d.clock->SleepFor(kFollowPause);
      continue;
    }
    if (nl == std::string::npos) nl = partial.size();
    std::string line = partial.substr(0, nl);
    partial.erase(0, std::min(partial.size(), nl + 1));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty() || std::regex_search(line, DaemonLinePattern())) continue;
    Print(line + "\n");
    if (release::UpgradeDone(line)) return;
  }
  Print("Still running after the wait; follow it with 'lumarest log' and check with 'lumarest version'.\n");
}

common::Status UpgradeViaService(const UpgradeDeps& d, const std::string& target, bool cliOnly, bool force) {
  const std::string request = release::RequestTarget(target, cliOnly, force);
  const std::int64_t offset = LogSize(d.agentLog);
  auto r = d.call("Daemon.RunUpgrade", {{"Target", request}});
  if (!r) return r.error();
  Print(fmt::format("Upgrading to {}. The Lumarest service runs the install; closing this terminal does not stop it.\n",
                    request));
  auto probe = std::make_shared<release::DaemonBack>(d.buildNumber);
  FollowUpgrade(d, d.agentLog, offset, kFollowWait, [&d, probe] { return probe->Check(RunningDaemonBuild(d, "Running")); });
  return {};
}

}  // namespace

void SetUpgradeDeps(UpgradeDeps deps) {
  std::lock_guard lock(depsMu);
  upgradeDeps = std::move(deps);
}

common::Result<std::string> DownloadBaseURL(platform::Registry& reg) {
  auto value = platform::ReadRegValue(reg, platform::RegHive::kLocalMachine, registry::kIdentityKey, kDownloadBaseValue);
  std::string base = value && (value->type == platform::RegType::kSz) ? value->text : std::string();
  if (base.empty()) base = LUMAREST_DEFAULT_DOWNLOAD_BASE;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto parts = netwk::SplitUrl(base);
  if (!parts || parts->scheme != "https" || base.find_first_of("?# \t\r\n\\") != std::string::npos)
    return common::Error(fmt::format("download server {} is not an https address", common::Quote(base)),
                         common::ErrorKind::kInvalid);
  return base;
}

common::Status HandleUpgradeChannel(const std::vector<std::string>& args) {
  const UpgradeDeps d = Deps();
  if (ServiceState(d) != "Running") return common::Error("daemon must be running to manage upgrade channel");
  if (!args.empty()) {
    auto target = release::ResolveUpgradeTarget(args[0]);
    if (!target) return target.error();
    auto r = d.call("Daemon.SetUpgradeChannel", {{"Channel", *target}});
    if (!r) return common::Error(fmt::format("failed to set upgrade channel: {}", r.error().Message()));
    Print(fmt::format("Upgrade channel set to: {}\n", *target));
    Print("Run 'lumarest upgrade' to upgrade to this channel\n");
    return {};
  }
  auto r = d.call("Daemon.GetUpgradeChannel", {});
  if (!r) return common::Error(fmt::format("failed to get upgrade channel: {}", r.error().Message()));
  const auto* channel = rpcclient::Get<std::string>(*r, "Channel");
  Print(fmt::format("Current upgrade channel: {}\n", channel && !channel->empty() ? *channel : std::string("latest")));
  Print("\nAvailable: latest, daily, beta, or a specific version (e.g. 1.3.2)\n");
  Print("Channel names may be shortened to a unique prefix (l, d, b).\n");
  return {};
}

common::Status HandleUpgrade(const std::vector<std::string>& args) {
  const auto words = release::SplitUpgradeWords(args);
  if (words.channel) return HandleUpgradeChannel(words.channelArgs);
  const UpgradeDeps d = Deps();
  const std::string status = ServiceState(d);
  const bool running = status == "Running";
  std::string stored;
  if (running)
    if (auto r = d.call("Daemon.GetUpgradeChannel", {}); r)
      if (const auto* c = rpcclient::Get<std::string>(*r, "Channel")) stored = *c;
  auto choice = release::ChooseTarget(stored, words.arg);
  if (!choice) return choice.error();
  if (choice->storedInvalid)
    logging::Warnf(kArea, "saved channel {} invalid; resetting to latest", common::Quote(stored));
  if (running && !choice->store.empty()) (void)d.call("Daemon.SetUpgradeChannel", {{"Channel", choice->store}});
  const std::string& target = choice->target;

  if (!words.force) {
    auto ver = ResolveTarget(d, target, choice->cliOnly);
    if (!ver && ver.error().Is(ErrVersionNotPublished().Kind()))
      return common::Error(fmt::format("version {} is not published for this platform", common::Quote(target)));
    if (!ver) {
      logging::Warnf(kArea, "version check skipped: {}", ver.error().Message());
    } else if (ver->manifest.Version == d.buildVersion && ver->manifest.Build == d.buildNumber) {
      auto agent = RunningDaemonBuild(d, status);
      if (agent && (agent->first != d.buildVersion || agent->second != d.buildNumber)) {
        Print(fmt::format("Upgrade incomplete: binary is {} ({}) but the daemon is running {} ({}).\n", d.buildVersion,
                          d.buildNumber, agent->first, agent->second));
        Print("Restart the lumarest service to load it; on deb systems 'sudo dpkg --configure -a' completes the "
              "package install.\n");
      } else {
        Print(fmt::format("Already on {} ({}). Use 'lumarest upgrade force' to reinstall.\n", d.buildVersion,
                          d.buildNumber));
      }
      return {};
    }
  }

  const auto agent = RunningDaemonBuild(d, status);
  const auto detached = d.getenv("LUMAREST_DETACHED");
  if (running && agent && agent->first == d.buildVersion && agent->second == d.buildNumber &&
      (!detached || detached->empty())) {
    auto st = UpgradeViaService(d, target, choice->cliOnly, words.force);
    if (st) return {};
    if (st.Message().find("already in progress") != std::string::npos) return st;
    logging::Warnf(kArea, "the service did not take the upgrade ({}); installing here", st.Message());
  }
  return RunUpgrade(d, target, choice->cliOnly);
}

}  // namespace lumarest::handlers
