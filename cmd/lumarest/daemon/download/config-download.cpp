#include "cmd/lumarest/daemon/download/config-download.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <mutex>
#include <shared_mutex>

#include "cmd/lumarest/daemon/download/config-apply.h"
#include "cmd/lumarest/daemon/remote/remote-cli.h"
#include "cmd/lumarest/daemon/vdev/silent.h"
#include "intern/common/bounded-json.h"
#include "intern/common/task.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/wireguard/host-net-clock.h"
#include "intern/wireguard/host-net-query.h"
#include "intern/models/config-manager.h"
#include "intern/models/json-record.h"
#include "intern/models/peer-state.h"
#include "intern/models/test-mode.h"
#include "intern/models/vdevices.h"
#include "intern/platform/platform.h"
#include "intern/platform/process.h"
#include "intern/platform/registry.h"
#include "intern/registry/registry.h"
#include "intern/util/util.h"
#include "pkg/services/services.h"

namespace lumarest::daemon {

std::atomic<bool> configChangedLocally{false};

namespace {

constexpr const char* kArea = "sync";
constexpr const char* kCredentialsChangedText = "credentials changed during the download";

// The identifier goes into the URL path: only the canonical 8-4-4-4-12 hexadecimal form.
bool WellFormedGUID(const std::string& g) {
  if (g.size() != 36) return false;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const char c = g[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Decodes the reply and joins its members to the request map: moved, not copied (a large reply
// is most of it).
common::Status DecodeReply(const std::string& text, Json& req) {
  std::string decodeError;
  Json reply;
  if (auto parsed = common::ParseOrderedJson(text, {.maxBytes = common::kMaxServerReplyJson}); !parsed) {
    decodeError = parsed.error().Message();
  } else if (!parsed->is_object()) {
    decodeError = "cannot unmarshal " + std::string(models::json::KindName(*parsed)) + " into an object";
  } else {
    reply = std::move(*parsed);
  }
  if (!decodeError.empty()) {
    logging::Warnf(kArea, "failed to decode JSON response: {}", decodeError);
    return common::Error("sync - failed to decode JSON response: " + decodeError, common::ErrorKind::kInvalid);
  }
  for (auto it = reply.begin(); it != reply.end(); ++it) req[it.key()] = std::move(it.value());
  return {};
}

}  // namespace

common::Error CredentialsChangedError() { return common::Error(kCredentialsChangedText); }

bool IsCredentialsChanged(const common::Status& st) {
  return !st.ok() && st.error().Message() == kCredentialsChangedText;
}

std::string SystemHostName() { return platform::HostName(); }

std::string PlatformWord(platform::Registry& reg) {
  auto type = registry::GetWindowsInstallationType(reg);
  return type.ok() && *type == "Server" ? "winserver" : "windows";
}

DownloadDeps WithDefaults(DownloadDeps d) {
  if (!d.config) d.config = &models::GetConfigManager();
  if (!d.peerStates) d.peerStates = &models::GetPeerStateManager();
  if (!d.clock) d.clock = common::RealClock();
  if (!d.newClient) d.newClient = [](std::chrono::milliseconds t) { return netwk::CreateIPv4OnlyClientWithTimeout(t); };
  if (!d.outboundAddress) d.outboundAddress = [] { return std::string(); };
  if (!d.localEndpoint) d.localEndpoint = [] { return std::string(); };
  if (!d.hostname) d.hostname = SystemHostName;
  if (!d.platformWord) d.platformWord = [] { return PlatformWord(platform::SystemRegistry()); };
  if (!d.defaultGateway) d.defaultGateway = [] { return wireguard::GetDefaultGateway(); };
  if (!d.proxyPort) d.proxyPort = [] { return 0; };
  if (!d.refreshWgPeers) d.refreshWgPeers = [] {};
  if (!d.dnsRelayStillRunning) d.dnsRelayStillRunning = [](const std::string&) { return false; };
  if (!d.tlsServing) d.tlsServing = [] { return false; };
  if (!d.advertisedSelfPorts) d.advertisedSelfPorts = wireguard::advertisedSelfPorts;
  if (!d.vdevsForSync) d.vdevsForSync = [] { return models::GetDevicesManager().ForSync(); };
  if (!d.scanPorts)
    d.scanPorts = [](const std::string& host, const std::vector<int>& ports) { return util::ScanPorts(host, ports); };
  if (!d.markSilentVDevs)
    d.markSilentVDevs = [](const std::vector<models::VirtualDevice>& devices) {
      daemonvdev::setVDevSilentAll(daemonvdev::silentVDevs(devices));
    };
  if (!d.checkClock) d.checkClock = wireguard::checkClock;
  if (!d.pendingSaved) d.pendingSaved = [] { return std::function<void(models::Config&)>(); };
  if (!d.clearPendingFields) d.clearPendingFields = [] {};
  if (!d.executeRemoteCLI) d.executeRemoteCLI = [](const std::string&) {};
  if (!d.applyCommands) d.applyCommands = [](models::Config&, const Json&) { return CommandsOutcome{}; };
  if (!d.errorReply)
    d.errorReply = [](models::Config&, const Json&, const std::string& e) { return common::Status(common::Error(e)); };
  if (!d.validateConfigServer)
    d.validateConfigServer = [](const std::string&, const std::string&) {
      return common::Status(common::Error("configuration server check is not available"));
    };
  if (!d.clearTestModes) d.clearTestModes = [] { models::GlobalTestModeManager().ClearAll(); };
  if (!d.clearVirtualDevices)
    d.clearVirtualDevices = [] {
      if (auto st = models::GetDevicesManager().SetDevices({}); !st.ok())
        logging::Errorf("daemon", "clearing the virtual devices: {}", st.Message());
    };
  if (!d.reconnectSignal) d.reconnectSignal = [] {};
  if (!d.restartAgent) d.restartAgent = [] { return remote::RunDetachedCLI({"agent restart"}); };
  return d;
}

std::string CurrentLocalEndpoint(const std::string& outboundAddress, int proxyPort,
                                 const std::function<std::string()>& deviceLocalEndpoint) {
  if (proxyPort <= 0) return deviceLocalEndpoint ? deviceLocalEndpoint() : std::string();
  if (outboundAddress.find(':') != std::string::npos) return "[" + outboundAddress + "]:" + std::to_string(proxyPort);
  return outboundAddress + ":" + std::to_string(proxyPort);
}

bool Gunzip(const std::string& in, std::string& out, GunzipError& err) {
  if (in.size() < 10) {
    err = {true, in.empty() ? "EOF" : "unexpected EOF"};
    return false;
  }
  if (static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b || in[2] != 8) {
    err = {true, "gzip: invalid header"};
    return false;
  }
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    err = {true, "gzip: cannot initialise"};
    return false;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > (64u << 20)) {
      rc = Z_MEM_ERROR;
      break;
    }
  } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    err = {false, rc == Z_DATA_ERROR ? "flate: corrupt input" : "unexpected EOF"};
    return false;
  }
  return true;
}

common::Status ConfigDownload(DownloadDeps input) {
  DownloadDeps deps = WithDefaults(std::move(input));
  models::ConfigManager& m = *deps.config;

  // 1. Local facts, outside every lock.
  logging::Tracef(kArea, "downloading peers");
  const std::string outbound = deps.outboundAddress();
  const std::string lanEndpoint = deps.localEndpoint();
  const std::string hostName = deps.hostname();
  deps.refreshWgPeers();

  models::Config* cfg = m.GetConfigInstance();
  // 2.
  {
    std::unique_lock lock(models::ConfigLock);
    cfg->Wireguard.LocalIP = outbound;
    models::SetLocalIP(outbound);
    cfg->Version = config::BuildVersion;
    cfg->Build = config::BuildNumber;
    if (!lanEndpoint.empty()) cfg->Wireguard.LocalEndpoint = lanEndpoint;
    (void)m.SaveWhileLocked();
  }

  // 3. The request map.
  Json req = Json::object();
  std::string sentUser, sentToken, secureIP, server, guid;
  {
    std::shared_lock lock(models::ConfigLock);
    req["Username"] = cfg->Username;
    req["AuthToken"] = cfg->AuthToken;
    req["GUID"] = cfg->GUID;
    req["Hostname"] = hostName;
    if (!cfg->InviteName.empty()) req["Hostname"] = cfg->InviteName;
    req["Platform"] = deps.platformWord() + " amd64";
    if (config::InContainer()) req["Container"] = "docker";
    req["LocalIP"] = cfg->Wireguard.LocalIP;
    req["LocalEndpoint"] = cfg->Wireguard.LocalEndpoint;
    req["PublicKey"] = cfg->Wireguard.PublicKey;
    req["Version"] = config::BuildVersion;
    req["Build"] = config::BuildNumber;
    req["NodeType"] = config::BuildNodeType;
    sentUser = cfg->Username;
    sentToken = cfg->AuthToken;
    if (cfg->Wireguard.Self) secureIP = cfg->Wireguard.Self->SecureIP;
    server = cfg->ConfigServer;
    guid = cfg->GUID;
  }

  // 4. Capabilities.
  std::string caps = kCapabilities;
  {
    const auto publishedSnapshot = m.GetConfigSnapshot();
    const models::Config& published = *publishedSnapshot;
    const std::string publishedIP = published.Wireguard.Self ? published.Wireguard.Self->SecureIP : "";
    if (deps.dnsRelayStillRunning(publishedIP)) caps += ",dns";
  }
  if (deps.tlsServing()) caps += ",tls";
  req["Capabilities"] = caps;

  // 5. Service ports.
  const std::vector<int> servicePorts = services::Ports(m.ServicePortDefs());
  req["PreviewPorts"] = deps.advertisedSelfPorts(secureIP, servicePorts);

  // 6. Virtual devices: their open ports and targets; those without an open port are pinged, and
  // the silent set is replaced on every download.
  {
    Json vdevPorts = Json::object(), vdevTargets = Json::object();
    std::vector<models::VirtualDevice> noOpenPort;
    for (const auto& d : deps.vdevsForSync()) {
      if (d.SecureIP.empty() || d.TargetIP.empty()) continue;
      vdevTargets[d.SecureIP] = d.TargetIP;
      const std::string open = deps.scanPorts(d.TargetIP, servicePorts);
      logging::Debugf(kArea, "VDev {} ({}) scan: \"{}\"", d.Name, d.TargetIP, open);
      if (open.empty()) noOpenPort.push_back(d);
      else vdevPorts[d.SecureIP] = open;
    }
    if (!vdevPorts.empty()) req["VDevPorts"] = std::move(vdevPorts);
    if (!vdevTargets.empty()) req["VDevTargets"] = std::move(vdevTargets);
    deps.markSilentVDevs(noOpenPort);
  }

  // 7-8.
  req["Error"] = "";
  logging::Tracef(kArea, "contacting server");
  std::string body;
  try {
    body = req.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    logging::Warnf(kArea, "failed to encode data to JSON: {}", e.what());
    return common::Error(e.what());
  }
  netwk::HttpRequest request;
  request.method = "POST";
  request.url = server + "/api/client/get/config/" + guid;
  request.headers = {{"Content-Type", "application/json, charset=UTF-8"},
                     {"User-Agent", "Lumrest-Client/1.2"},
                     {"Accept-Encoding", "gzip"}};
  request.body = std::move(body);
  request.timeout = kDownloadTimeout;
  request.dialTimeout = kDownloadTimeout / 2;
  common::Status built;
  if (!WellFormedGUID(guid)) built = common::Error("device GUID in config.json is not a well-formed UUID", common::ErrorKind::kInvalid);
  else if (auto st = netwk::CheckSecureServerUrl(request.url); !st.ok()) built = st;
  if (!built.ok()) {
    logging::Warnf(kArea, "failed to create request: {}", built.Message());
    return built;
  }

  // 9. Flag first, snapshot second, request third.
  configChangedLocally.store(false);
  auto reapply = deps.pendingSaved();

  // 10-12.
  auto client = deps.newClient(kDownloadTimeout);
  auto resp = client->Do(request);
  if (!resp) {
    logging::Warnf(kArea, "failed to contact the server: {}", server);
    return resp.error().Wrap("sync - failed to contact the server " + server);
  }
  deps.checkClock(resp->Header("Date"));
  if (resp->status != 200)
    return common::Error("sync - server " + server + " returned status code " + std::to_string(resp->status));

  // 13-14.
  std::string text;
  if (resp->Header("Content-Encoding") == "gzip") {
    GunzipError gz;
    if (!Gunzip(resp->body, text, gz)) {
      if (gz.create) return common::Error("sync - failed to create gzip reader: " + gz.message);
      logging::Warnf(kArea, "failed to read response body: {}", gz.message);
      return common::Error("sync - failed to read response body: " + gz.message);
    }
  } else {
    text = std::move(resp->body);
  }
  // The same bytes as the last applied reply are decoded only when an input beyond the reply
  // moved in a way that needs the full rules.
  ApplyContext ctx{.deps = &deps, .reapplyPending = reapply, .replySize = text.size(), .replyDigest = ReplyDigest(text)};
  bool decoded = !SameAsAppliedReply(m, ctx);
  if (decoded) {
    if (auto st = DecodeReply(text, req); !st.ok()) return st;
  }

  // 15-18. One write lock from the reload to the save: the reply lands whole.
  logging::Tracef(kArea, "processing response");
  common::Status result;
  for (;;) {
    std::unique_lock lock(models::ConfigLock);
    if (auto st = m.LoadWhileLocked(); !st.ok())
      logging::Debugf(kArea, "reload before apply failed, using the live record: {}", st.Message());
    if (configChangedLocally.load()) {
      lock.unlock();
      logging::Infof(kArea, "config changed locally during download; skipping apply (will retry next sync)");
      const Json* commands = req.contains("Commands") ? &req["Commands"] : nullptr;
      if (commands && commands->is_object() && commands->contains("RemoteCLI") && (*commands)["RemoteCLI"].is_string()) {
        const std::string cli = (*commands)["RemoteCLI"].get<std::string>();
        if (!cli.empty()) {
          auto run = deps.executeRemoteCLI;
          common::BackgroundTasks().Start("RemoteCLI", [run, cli](std::stop_token) { run(cli); });
        }
      }
      return {};
    }
    if (cfg->Username != sentUser || cfg->AuthToken != sentToken) return CredentialsChangedError();
    if (!decoded) {
      if (ApplySameReply(m, *cfg, ctx, result)) break;
      // Decoded outside the lock, then the reload and the checks again.
      lock.unlock();
      decoded = true;
      if (auto st = DecodeReply(text, req); !st.ok()) return st;
      continue;
    }
    std::string errorText;
    if (auto it = req.find("Error"); it != req.end() && it->is_string()) errorText = it->get<std::string>();
    if (!errorText.empty()) return deps.errorReply(*cfg, req, errorText);
    result = ApplyConfigReply(m, *cfg, req, ctx);
    break;
  }
  if (ctx.reconnect) deps.reconnectSignal();
  return result;
}

}  // namespace lumarest::daemon
