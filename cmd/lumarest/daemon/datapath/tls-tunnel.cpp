#include "cmd/lumarest/daemon/datapath/tls-tunnel.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "cmd/lumarest/daemon/datapath/proxy-control.h"
#include "cmd/lumarest/daemon/download/config-download.h"
#include "intern/common/mask.h"
#include "intern/common/quote.h"
#include "intern/common/bounded-json.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"

namespace lumarest::daemon::datapath {

using rpcclient::Map;

namespace {

constexpr std::chrono::milliseconds kPostTimeout{10000};
constexpr std::chrono::milliseconds kPostDialTimeout{5000};
constexpr std::size_t kMaxReplyBytes = 64 * 1024;
constexpr std::size_t kMaxErrorBody = 512;
constexpr const char* kNoCertificate = "no certificate: no public name, and none set with lumarest tls serve";
const char* const kRoles[] = {"hub", "relay"};

// Until the proxy carries streams itself, a proxy counts as one that never takes a stream.
class NoStreamHost final : public connproxy::StreamHost {
 public:
  std::shared_ptr<connproxy::StreamLink> AttachStream(const std::string&, std::shared_ptr<connproxy::PacketStream>,
                                                      connproxy::StreamMode) override {
    return nullptr;
  }
  bool HasRegisteredGUID(const std::string&) const override { return false; }
  std::function<void()> WatchPath(const std::string&) override { return [] {}; }
  bool PathWantsStream(const std::string&) const override { return false; }
  std::pair<bool, common::TimePoint> StreamPath(const std::string&) const override { return {false, {}}; }
};

template <typename P>
std::shared_ptr<connproxy::StreamHost> AsStreamHost(const std::shared_ptr<P>& proxy) {
  if constexpr (std::is_convertible_v<P*, connproxy::StreamHost*>) {
    return proxy;
  } else {
    return std::make_shared<NoStreamHost>();
  }
}

TLSProxyRef RunningProxy() {
  auto p = GetProxy();
  if (!p) return {};
  return {AsStreamHost(p), p.get()};
}

class RealLeg final : public TLSLegClient {
 public:
  explicit RealLeg(tlstunnel::ClientConfig c) : client_(std::move(c)) {}
  void Run(std::stop_token stop) override { client_.Run(stop); }
  bool Connected() const override { return client_.Connected(); }
  const tlstunnel::ClientConfig& Config() const override { return client_.Config(); }

 private:
  tlstunnel::Client client_;
};

class RealEndpoint final : public TLSEndpoint {
 public:
  explicit RealEndpoint(tlstunnel::ServerConfig c) : server_(std::move(c)) {}
  common::Status Listen() override { return server_.Listen(); }
  common::Status Serve(std::stop_token stop) override { return server_.Serve(stop); }

 private:
  tlstunnel::Server server_;
};

struct Leg {
  std::string name;
  std::string key;
  std::shared_ptr<TLSLegClient> client;
  std::jthread thread;
};

struct EndpointRun {
  std::jthread thread;
};

struct Want {
  std::string name, guid, url, publicKey;
};

// Serialises syncs and stops, and is held while what they stopped is joined.
std::mutex tlsSyncMu;

std::mutex tlsMu;
models::TLSFallback tlsSettings;
bool tlsSettingsLoaded = false;
std::map<std::string, Leg> tlsLegs;
std::string tlsEndpointKey;
std::string tlsEndpointStatus;
std::unique_ptr<EndpointRun> tlsEndpointStop;
std::uint64_t tlsEndpointGen = 0;
// Bumped by every stop: a sync that read the proxy before a stop treats it as stopped.
std::uint64_t tlsStopEpoch = 0;
std::atomic<bool> tlsServing{false};

std::mutex seamsMu;
TLSTunnelSeams seams;

TLSTunnelSeams Seams() {
  std::lock_guard lock(seamsMu);
  TLSTunnelSeams s = seams;
  if (!s.proxy) s.proxy = RunningProxy;
  if (!s.newClient)
    s.newClient = [](tlstunnel::ClientConfig c) -> std::shared_ptr<TLSLegClient> {
      return std::make_shared<RealLeg>(std::move(c));
    };
  if (!s.newServer)
    s.newServer = [](tlstunnel::ServerConfig c) -> std::unique_ptr<TLSEndpoint> {
      return std::make_unique<RealEndpoint>(std::move(c));
    };
  if (!s.newHttpClient) s.newHttpClient = [] { return netwk::CreateIPv4OnlyClientWithTimeout(kPostTimeout); };
  return s;
}

std::uint64_t StopEpoch() {
  std::lock_guard lock(tlsMu);
  return tlsStopEpoch;
}

// What a sync or stop took out of the state, joined once the state lock is released.
struct Retired {
  std::vector<std::jthread> threads;
  void Add(std::jthread t) {
    if (t.joinable()) {
      t.request_stop();
      threads.push_back(std::move(t));
    }
  }
  void Join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

void InfoLine(const std::string& s) { logging::Info(kTLSArea, s); }
void DebugLine(const std::string& s) { logging::Debug(kTLSArea, s); }

// Letters, digits and hyphens in dot-separated labels: nothing that could climb out of a folder.
bool StrictHostName(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t label = 0;
  char prev = '.';
  for (char c : s) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
    }
    prev = c;
  }
  return label > 0 && prev != '-';
}

std::string DefaultCertFolder(const std::string& publicName) {
#ifdef _WIN32
  return (std::filesystem::path(config::Dirs().configDir) / "letsencrypt" / "live" / publicName).string();
#else
  return "/etc/letsencrypt/live/" + publicName;
#endif
}

std::string JoinFile(const std::string& folder, const char* file) {
#ifdef _WIN32
  return (std::filesystem::path(folder) / file).string();
#else
  return folder + "/" + file;
#endif
}

// Empty when the file can be examined, else the cause.
std::string ExamineError(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec) return ec.message();
  if (!std::filesystem::exists(st)) return std::make_error_code(std::errc::no_such_file_or_directory).message();
  return {};
}

using common::Quote;

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string ClockText(common::TimePoint t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  const auto day = ((secs % 86400) + 86400) % 86400;
  return fmt::format("{:02}:{:02}:{:02}Z", day / 3600, day / 60 % 60, day % 60);
}

void LoadTLSSettingsLocked(const models::Config& cfg) {
  if (tlsSettingsLoaded) return;
  tlsSettingsLoaded = true;
  if (cfg.Wireguard.TLS) tlsSettings = *cfg.Wireguard.TLS;
}

void StartLegLocked(const TLSTunnelSeams& s, const std::string& role, const std::string& key, const Want& w,
                    const std::string& mode, const TLSProxyRef& proxy, const models::Config& cfg) {
  tlstunnel::ClientConfig c;
  c.url = w.url;
  c.nodeID = cfg.Wireguard.Self->GUID;
  // Relay hosts are other users' devices: the account's token goes to the hub only.
  if (role == "hub") c.token = cfg.AuthToken;
  c.peerGUID = w.guid;
  // Every leg proves that this device holds its WireGuard key; the hub's endpoint ignores it.
  c.privateKey = cfg.Wireguard.PrivateKey;
  c.peerPublicKey = w.publicKey;
  c.proxy = proxy.host;
  c.force = mode == kTLSModeForce;
  c.dialTimeout = std::chrono::seconds(10);
  c.log = InfoLine;
  c.logDebug = DebugLine;
  Leg leg;
  leg.name = w.name;
  leg.key = key;
  leg.client = s.newClient(std::move(c));
  auto client = leg.client;
  leg.thread = std::jthread([client](std::stop_token st) { client->Run(st); });
  tlsLegs[role] = std::move(leg);
  logging::Infof(kTLSArea, "{} leg started: {} ({}, {})", role, w.url, w.name, mode);
}

// The endpoint's thread: a failing Serve clears the key so that the next sync retries.
void ServeEndpoint(std::stop_token st, std::shared_ptr<TLSEndpoint> server, std::string addr, std::string key,
                   std::uint64_t gen) {
  auto served = server->Serve(st);
  if (!served.ok() && !st.stop_requested()) {
    logging::Errorf(kTLSArea, "endpoint on {}: {}", addr, served.Message());
    std::lock_guard lock(tlsMu);
    if (tlsEndpointKey == key && tlsEndpointGen == gen) tlsEndpointKey.clear();
  }
  server.reset();
  std::lock_guard lock(tlsMu);
  if (tlsEndpointGen == gen) tlsServing = false;
}

void StartEndpointLocked(const TLSTunnelSeams& s, const std::string& key, const std::string& addr,
                         const std::string& cert, const std::string& keyFile, const TLSProxyRef& proxy) {
  for (const std::string* path : {&cert, &keyFile}) {
    if (!ExamineError(*path).empty()) {
      tlsEndpointStatus = "cannot read " + *path;
      logging::Errorf(kTLSArea, "endpoint: {}", tlsEndpointStatus);
      tlsEndpointKey.clear();
      return;
    }
  }
  tlstunnel::ServerConfig c;
  c.addr = addr;
  c.certFile = cert;
  c.keyFile = keyFile;
  c.proxy = proxy.host;
  c.log = InfoLine;
  c.logDebug = DebugLine;
  // A leg is admitted only when it proves that its node holds the key of the peer it names.
  c.privateKey = [] { return models::GetConfigManager().GetConfigSnapshot()->Wireguard.PrivateKey; };
  c.peerPublicKey = [](const std::string& guid) -> std::optional<std::string> {
    const auto cfgSnapshot = models::GetConfigManager().GetConfigSnapshot();
    const models::Config& cfg = *cfgSnapshot;
    for (const auto& p : cfg.Wireguard.Peers)
      if (!guid.empty() && p.GUID == guid && !p.PublicKey.empty()) return p.PublicKey;
    return std::nullopt;
  };
  std::shared_ptr<TLSEndpoint> server = s.newServer(std::move(c));
  if (auto st = server->Listen(); !st.ok()) {
    tlsEndpointStatus = st.Message();
    logging::Errorf(kTLSArea, "endpoint on {}: {}", addr, st.Message());
    tlsEndpointKey.clear();
    return;
  }
  tlsEndpointStatus = fmt::format("{}, {}", addr, cert);
  const std::uint64_t gen = ++tlsEndpointGen;
  tlsServing = true;
  auto run = std::make_unique<EndpointRun>();
  run->thread = std::jthread(
      [server, addr, key, gen](std::stop_token st) mutable { ServeEndpoint(st, std::move(server), addr, key, gen); });
  tlsEndpointStop = std::move(run);
}

struct LegLine {
  std::string role, name, url, guid;
  bool connected = false, forced = false;
};

std::string StateWords(const LegLine& l, const TLSProxyRef& proxy) {
  if (l.connected) {
    auto [onTLS, since] = proxy.host && !l.guid.empty() ? proxy.host->StreamPath(l.guid)
                                                         : std::pair<bool, common::TimePoint>{false, {}};
    if (onTLS) {
      std::string words = "connected, leg on TLS";
      if (since != common::TimePoint{}) words += " since " + ClockText(since);
      return words;
    }
    return "connected, leg on UDP";
  }
  if (l.forced || (proxy.host && proxy.host->PathWantsStream(l.guid))) return "connecting, UDP does not answer";
  return "standing by, leg on UDP";
}

Map StatusReply(const models::Config& cfg, const TLSProxyRef& proxy) {
  std::vector<LegLine> lines;
  std::string endpointStatus;
  {
    std::lock_guard lock(tlsMu);
    endpointStatus = tlsEndpointStatus;
    for (const char* role : kRoles) {
      auto it = tlsLegs.find(role);
      if (it == tlsLegs.end()) continue;
      const auto& c = it->second.client->Config();
      lines.push_back(LegLine{role, it->second.name, c.url, c.peerGUID, it->second.client->Connected(), c.force});
    }
  }
  std::string legs;
  for (const auto& l : lines) {
    if (!legs.empty()) legs += "\n";
    legs += fmt::format("{:<5} {}: {} ({})", l.role, l.name, StateWords(l, proxy), l.url);
  }
  Map reply;
  reply["Mode"] = TLSMode(cfg);
  reply["RelayHost"] = cfg.Wireguard.Self ? cfg.Wireguard.Self->RelayHost : false;
  reply["Serving"] = tlsServing.load();
  reply["Endpoint"] = endpointStatus;
  reply["Legs"] = legs;
  return reply;
}

std::string TextArg(const Map& args, const char* key) {
  const std::string* v = rpcclient::Get<std::string>(args, key);
  return v ? Trim(*v) : std::string();
}

}  // namespace

void SetTLSTunnelSeamsForTest(TLSTunnelSeams s) {
  std::lock_guard lock(seamsMu);
  seams = std::move(s);
}

void ResetTLSTunnelForTest() {
  StopTLSTunnel();
  std::lock_guard lock(tlsMu);
  tlsSettings = {};
  tlsSettingsLoaded = false;
  tlsEndpointStatus.clear();
  tlsServing = false;
}

std::string TLSMode(const models::Config& cfg) {
  if (!cfg.Wireguard.Self) return kTLSModeOff;
  const std::string& m = cfg.Wireguard.Self->TLS;
  return m == kTLSModeAuto || m == kTLSModeForce ? m : kTLSModeOff;
}

void SyncTLSTunnel(const models::Config& cfg) {
  const TLSTunnelSeams s = Seams();
  // The proxy first: the proxy control holds proxyMu when it stops the legs.
  const std::uint64_t epoch = StopEpoch();
  TLSProxyRef proxy = s.proxy();
  const std::string mode = TLSMode(cfg);
  const bool off = mode == kTLSModeOff;
  const bool hasSelf = cfg.Wireguard.Self.has_value();
  const bool relayHost = hasSelf && cfg.Wireguard.Self->RelayHost;

  std::lock_guard syncLock(tlsSyncMu);
  Retired retired;
  std::map<std::string, std::pair<std::string, Want>> starts;  // role -> key, want
  bool startEndpoint = false;
  std::string addr, cert, keyFile, endpointKey;
  {
    std::lock_guard lock(tlsMu);
    if (tlsStopEpoch != epoch) proxy = {};
    if (!off) LoadTLSSettingsLocked(cfg);

    std::map<std::string, Want> wanted;
    if (!off && hasSelf && !relayHost && proxy.host) {
      const auto& servers = cfg.Wireguard.Servers;
      if (!servers.empty() && !servers[0].GUID.empty() && !servers[0].TLSURL.empty())
        wanted["hub"] = Want{servers[0].Name, servers[0].GUID, servers[0].TLSURL, servers[0].PublicKey};
      for (const auto& p : cfg.Wireguard.Peers) {
        if (p.RelayHost && !p.GUID.empty() && !p.TLSURL.empty()) {
          wanted["relay"] = Want{p.Name, p.GUID, p.TLSURL, p.PublicKey};
          break;
        }
      }
    }
    for (const char* role : kRoles) {
      auto w = wanted.find(role);
      std::string key;
      if (w != wanted.end())
        key = fmt::format("{}|{}|{}|{}|{}|{}|{}", w->second.url, w->second.guid, w->second.publicKey, mode, fmt::ptr(proxy.id),
                          cfg.Wireguard.Self->GUID, cfg.AuthToken);
      auto running = tlsLegs.find(role);
      if (running != tlsLegs.end() && !key.empty() && running->second.key == key) continue;
      if (running != tlsLegs.end()) {
        retired.Add(std::move(running->second.thread));
        tlsLegs.erase(running);
        logging::Infof(kTLSArea, "{} leg stopped", role);
      }
      if (!key.empty()) starts[role] = {key, w->second};
    }

    cert = tlsSettings.Cert;
    keyFile = tlsSettings.Key;
    const std::string& publicName = cfg.Wireguard.PublicDNS;
    if (cert.empty() && StrictHostName(publicName)) {
      const std::string folder = DefaultCertFolder(publicName);
      cert = JoinFile(folder, "fullchain.pem");
      keyFile = JoinFile(folder, "privkey.pem");
    }
    addr = tlsSettings.Addr.empty() ? std::string(":443") : tlsSettings.Addr;

    if (off || !hasSelf || !relayHost) {
      tlsEndpointStatus.clear();
    } else if (!proxy.host) {
      tlsEndpointStatus = "waiting for the proxy";
    } else if (cert.empty()) {
      tlsEndpointStatus = kNoCertificate;
    } else {
      endpointKey = fmt::format("{}|{}|{}|{}", addr, cert, keyFile, fmt::ptr(proxy.id));
    }
    if (endpointKey != tlsEndpointKey) {
      if (tlsEndpointStop) {
        retired.Add(std::move(tlsEndpointStop->thread));
        tlsEndpointStop.reset();
      }
      tlsEndpointKey = endpointKey;
      startEndpoint = !endpointKey.empty();
    }
  }
  // The old endpoint's listener is closed before a new one opens on the address.
  retired.Join();
  if (starts.empty() && !startEndpoint) return;
  std::lock_guard lock(tlsMu);
  // The proxy these legs were meant for was stopped meanwhile.
  if (tlsStopEpoch != epoch) return;
  for (const auto& [role, kw] : starts) StartLegLocked(s, role, kw.first, kw.second, mode, proxy, cfg);
  if (startEndpoint && tlsEndpointKey == endpointKey) StartEndpointLocked(s, endpointKey, addr, cert, keyFile, proxy);
}

std::function<void()> RetireTLSTunnel() {
  auto retired = std::make_shared<Retired>();
  {
    std::lock_guard lock(tlsMu);
    ++tlsStopEpoch;
    for (auto& [role, leg] : tlsLegs) retired->Add(std::move(leg.thread));
    tlsLegs.clear();
    if (tlsEndpointStop) retired->Add(std::move(tlsEndpointStop->thread));
    tlsEndpointStop.reset();
    tlsEndpointKey.clear();
  }
  return [retired] { retired->Join(); };
}

void StopTLSTunnel() {
  std::lock_guard syncLock(tlsSyncMu);
  RetireTLSTunnel()();
}

std::pair<bool, common::TimePoint> TLSOnTLS(const std::string& guid) {
  const TLSProxyRef proxy = Seams().proxy();
  if (!proxy.host || guid.empty()) return {false, {}};
  bool found = false;
  {
    std::lock_guard lock(tlsMu);
    for (const auto& [role, leg] : tlsLegs)
      if (leg.client->Config().peerGUID == guid && leg.client->Connected()) found = true;
  }
  if (!found) return {false, {}};
  return proxy.host->StreamPath(guid);
}

bool TLSWanted(const std::string& guid) {
  const TLSProxyRef proxy = Seams().proxy();
  return proxy.host ? proxy.host->PathWantsStream(guid) : false;
}

std::shared_ptr<TLSLegClient> TLSLegClientOf(const std::string& role) {
  std::lock_guard lock(tlsMu);
  auto it = tlsLegs.find(role);
  return it == tlsLegs.end() ? nullptr : it->second.client;
}

bool TLSServing() { return tlsServing.load(); }

common::Status PostUpdateFields(const models::Config& cfg, const nlohmann::json& fields) {
  nlohmann::json body = {{"command", "update_fields"}, {"nodeId", cfg.NodeID}, {"fields", fields}};
  netwk::HttpRequest req;
  req.method = "POST";
  req.url = cfg.ConfigServer + "/api/client/command";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + cfg.AuthToken}};
  try {
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return common::Error(e.what());
  }
  req.timeout = kPostTimeout;
  req.dialTimeout = kPostDialTimeout;
  auto client = Seams().newHttpClient();
  auto resp = client->Do(req);
  if (!resp) return resp.error();
  if (resp->status != 200) {
    const std::string text = Trim(resp->body);
    return common::Error(fmt::format("status {}: {}{}", resp->status,
                                     common::MaskedPrefix(text, kMaxErrorBody, cfg.AuthToken),
                                     text.size() > kMaxErrorBody ? "..." : ""));
  }
  // A sign-in page in front of the service answers 200 too: only its JSON answer counts.
  auto reply = common::ParseJson(resp->body, {.maxBytes = kMaxReplyBytes});
  if (!reply.ok() || !reply->is_object()) return common::Error("the server's answer is not JSON (status 200)");
  const auto status = reply->find("Status");
  if (status != reply->end() && status->is_boolean() && status->get<bool>()) return {};
  const auto error = reply->find("Error");
  if (error == reply->end() || !error->is_string() || error->get<std::string>().empty()) return {};
  return common::Error(common::MaskedPrefix(error->get<std::string>(), kMaxErrorBody, cfg.AuthToken));
}

common::Result<Map> GetTLSTunnel() {
  const TLSProxyRef proxy = Seams().proxy();
  return StatusReply(*models::GetConfigManager().GetConfigSnapshot(), proxy);
}

common::Result<Map> SetTLSTunnel(const Map& args) {
  const std::string* modeArg = rpcclient::Get<std::string>(args, "Mode");
  const std::string mode = modeArg ? *modeArg : std::string();
  auto& cm = models::GetConfigManager();
  if (mode == kTLSModeOff || mode == kTLSModeAuto || mode == kTLSModeForce) {
    const auto cfgSnapshot = cm.GetConfigSnapshot();
    const models::Config& cfg = *cfgSnapshot;
    if (!cfg.Wireguard.Self) return common::Error("not logged in");
    if (auto st = PostUpdateFields(cfg, nlohmann::json{{"tls", mode}}); !st.ok())
      return common::Error("cannot save on the server: " + st.Message());
    {
      models::Config* live = cm.GetConfigInstance();
      std::unique_lock lock(models::ConfigLock);
      if (!live->Wireguard.Self) return common::Error("not logged in");
      live->Wireguard.Self->TLS = mode;
      if (auto st = cm.SaveWhileLocked(); !st.ok()) return st.error();
      configChangedLocally.store(true);
    }
  } else if (mode == "serve") {
    const std::string cert = TextArg(args, "Cert"), key = TextArg(args, "Key"), addr = TextArg(args, "Addr");
    for (const std::string* path : {&cert, &key}) {
      if (path->empty()) continue;
      if (auto cause = ExamineError(*path); !cause.empty())
        return common::Error(fmt::format("cannot read {}: {}", Quote(*path), cause));
    }
    {
      models::Config* live = cm.GetConfigInstance();
      std::unique_lock lock(models::ConfigLock);
      if (cert.empty() && key.empty() && addr.empty())
        live->Wireguard.TLS.reset();
      else
        live->Wireguard.TLS = models::TLSFallback{.Addr = addr, .Cert = cert, .Key = key};
      if (auto st = cm.SaveWhileLocked(); !st.ok()) return st.error();
    }
    std::lock_guard lock(tlsMu);
    tlsSettings = models::TLSFallback{.Addr = addr, .Cert = cert, .Key = key};
    tlsSettingsLoaded = true;
  } else {
    return common::Error("unknown mode " + Quote(mode));
  }
  logging::Infof(kTLSArea, "setting: {}", mode);
  SyncTLSTunnel(*cm.GetConfigSnapshot());
  return GetTLSTunnel();
}

void RegisterTLSTunnelMethods(daemonrpc::MethodTable& methods) {
  methods.Register("Daemon.GetTLSTunnel",
                   [](const Map&, const platform::PipeCaller&) -> common::Result<Map> { return GetTLSTunnel(); });
  // It picks the files the agent reads as a key and the address it listens on.
  methods.Register(
      "Daemon.SetTLSTunnel",
      [](const Map& args, const platform::PipeCaller&) -> common::Result<Map> { return SetTLSTunnel(args); },
      daemonrpc::Access::kElevated);
}

void InstallTLSTunnelControl(daemonrpc::MethodTable& methods) {
  UpdateControlHooks([](ControlHooks& h) {
    h.syncTLSTunnel = SyncTLSTunnel;
    h.stopTLSTunnel = StopTLSTunnel;
    h.retireTLSTunnel = RetireTLSTunnel;
  });
  RegisterTLSTunnelMethods(methods);
}

}  // namespace lumarest::daemon::datapath
