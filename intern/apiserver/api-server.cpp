#include "intern/apiserver/api-server.h"

#include <algorithm>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/wireguard/device-ops.h"
#include "intern/wireguard/ipnet.h"
#include "intern/wireguard/tunnel.h"

namespace lumarest::apiserver {

using namespace std::chrono_literals;

namespace {

constexpr auto kShutdownLimit = 5s;
constexpr auto kTestBackFetchTimeout = 500ms;
const char* const kValidTypes[] = {"direct", "relay", "bandwidth", "local"};

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

netwk::Headers CommonHeaders(std::string contentType) {
  return {{"Content-Type", std::move(contentType)},
          {"Connection", "close"},
          {"User-Agent", "Lumarest-Client/" + Trim(config::BuildVersion)}};
}

netwk::ServerResponse sendConnTestResponse(int status, const ConnTestResponse& r) {
  netwk::ServerResponse out{status, CommonHeaders("application/json"), EncodeConnTestResponse(r)};
  out.headers.emplace_back("Content-Length", std::to_string(out.body.size()));
  return out;
}

// GUIDs in a body trace are cut to their first 8 characters: the log may leave the device.
std::string CutGUIDs(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && (std::isxdigit(static_cast<unsigned char>(text[j])) || text[j] == '-')) ++j;
    if (j - i >= 16) {
      out.append(text.substr(i, 8));
      out += "...";
      i = j;
    } else if (j > i) {
      out.append(text.substr(i, j - i));
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string HostOf(const std::string& remote) {
  const auto colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

// The addresses of a SecureIP field as networks: a bare address is a /32.
std::vector<std::string> SecureNets(const std::string& secureIP) {
  std::vector<std::string> out;
  for (const auto& n : wireguard::ParseIPList(secureIP)) out.push_back(n.String());
  return out;
}

bool SecureIPHolds(const std::string& secureIP, const std::string& host) {
  auto addr = wireguard::ParseIPList(host);
  if (addr.size() != 1) return false;
  for (const auto& n : wireguard::ParseIPList(secureIP))
    if (n.prefix == addr[0].prefix && n.addr == addr[0].addr) return true;
  return false;
}

}  // namespace

std::string getNodeNameFromID(const std::string& nodeID) {
  if (nodeID.empty()) return "unknown";
  return nodeID.substr(0, nodeID.find('.'));
}

Hooks CompleteHooks(Hooks h) {
  if (!h.TunnelRunning) h.TunnelRunning = [] { return wireguard::GetTunnelState(); };
  if (!h.SetDeviceEndpoint)
    h.SetDeviceEndpoint = [](const models::Peer& peer, const std::string& endpoint) {
      models::Peer p = peer;
      p.Endpoint = endpoint;
      return wireguard::NewWgTool()->PeerUpdate(config::WgInterface(), p);
    };
  if (!h.SetAllowedIPs)
    h.SetAllowedIPs = [](const models::Peer& peer, const std::vector<std::string>& nets) {
      std::vector<wireguard::IPNet> parsed;
      for (const auto& n : nets)
        if (auto p = wireguard::IPNet::ParseCIDR(n)) parsed.push_back(*p);
      return wireguard::SetAllowedIPs(config::WgInterface(), peer.PublicKey, parsed);
    };
  if (!h.ProxyLocalEndpoint) h.ProxyLocalEndpoint = [](const models::Peer&, const std::string&) { return false; };
  return h;
}

APIServer::APIServer(ServerDeps deps)
    : deps_(std::move(deps)),
      invalidDataLog_(std::chrono::minutes(1), [c = deps_.clock ? deps_.clock : common::RealClock()] { return c->Now(); }) {
  if (!deps_.clock) deps_.clock = common::RealClock();
  if (!deps_.configCopy) deps_.configCopy = [] { return models::GetConfigCopy(); };
  if (!deps_.testModes) deps_.testModes = &models::GlobalTestModeManager();
  if (!deps_.peerStates) deps_.peerStates = &models::GetPeerStateManager();
  deps_.hooks = CompleteHooks(std::move(deps_.hooks));
  if (!deps_.httpGet)
    deps_.httpGet = [](const std::string& url, std::chrono::milliseconds t) {
      return netwk::HTTPGetWithTimeout(url, t, nullptr, kIdentityReplyLimit);
    };
  if (!deps_.disableTest) deps_.disableTest = DisableTest;
}

APIServer::~APIServer() { Shutdown(); }

std::uint16_t APIServer::PortForTest() const {
  std::lock_guard lock(mu_);
  return http_ ? http_->Port() : 0;
}

void APIServer::Register(netwk::HttpServer& server) {
  server.Handle("/conntest", kConnTestBodyLimit, [this](const netwk::ServerRequest& r) { return ConnTestHandler(r); });
  server.HandleDefault(kHostIDBodyLimit, [this](const netwk::ServerRequest& r) { return HostIDHandler(r); });
}

void APIServer::Serve(netwk::HttpServerOptions options) {
  auto listened = netwk::ListenHttpServer(options);
  if (!listened) {
    logging::Errorf("api", "Failed to create TCP4 listener on port {}: {}", options.port, listened.error().Message());
    return;
  }
  auto server = *listened;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    http_ = server;
  }
  logging::Debugf("api", "startup - listening on tcp4 {}:{}", options.address, server->Port());
  Register(*server);
  auto st = server->Serve();
  if (!st.ok() && st.error().Is(common::ErrorKind::kClosed)) {
    logging::Infof("api", "API Server shutdown gracefully");
  } else {
    logging::Errorf("api", "Failed to start API Server: {}", st.Message());
  }
}

void APIServer::Shutdown() {
  std::shared_ptr<netwk::HttpServer> server;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    server = http_;
  }
  if (server) {
    if (auto st = server->Shutdown(kShutdownLimit); !st.ok())
      logging::Errorf("api", "Server shutdown error: {}", st.Message());
    else
      logging::Infof("api", "Server shutdown successfully");
  }
  tasks_.Stop();
}

netwk::ServerResponse APIServer::HostIDHandler(const netwk::ServerRequest& req) {
  const models::Config cfg = deps_.configCopy();
  const std::string text = cfg.GUID + " Hello Lumarest!\n";
  auto headers = CommonHeaders("text/plain");
  if (req.method == "GET") {
    headers.emplace_back("Content-Length", std::to_string(text.size()));
    return {200, headers, text};
  }
  if (req.method == "POST") {
    headers.emplace_back("Content-Length", std::to_string(text.size()));
    // Checked on the connection's own worker: the body is at most 1 KiB and anyone may post, so a
    // task per POST would let senders start work without bound.
    if (req.body.size() > 10) updatePeerState(req.body, std::string(logging::SourceHost(req.remoteAddress)));
    return {200, headers, text};
  }
  const std::string refusal = "Method not allowed\n";
  headers.emplace_back("Content-Length", "19");
  return {405, headers, refusal};
}

void APIServer::updatePeerState(const std::string& body, const std::string& source) {
  auto d = DecodePeerIDdata(body, kHostIDBodyLimit);
  if (!d || d->NodeID.empty() || d->GUID.empty()) {
    // Anyone may post here: one line a minute per sender.
    const auto admitted = invalidDataLog_.Admit(source);
    if (!admitted) return;
    const PeerIDdata shown = d ? *d : PeerIDdata{};
    logging::Warnf("api", "received invalid data: NodeID={}, GUID={}{}", shown.NodeID, CutGUIDs(shown.GUID),
                   logging::SourceLimiter::HeldBackNote(*admitted));
  }
}

netwk::ServerResponse APIServer::ConnTestHandler(const netwk::ServerRequest& req) {
  const models::Config cfg = deps_.configCopy();
  logging::Tracef("conn", "system - received bilateral test request from {}", req.remoteAddress);
  ConnTestResponse resp{.GUID = cfg.GUID};
  if (req.method != "POST") {
    logging::Tracef("conn", "system - rejected {} method from {}", req.method, req.remoteAddress);
    resp.Status = "error";
    resp.Message = "Method not allowed";
    resp.Error = "Only POST method is supported";
    return sendConnTestResponse(405, resp);
  }
  logging::Tracef("conn", "system - request body: {}", CutGUIDs(req.body));
  // A body past the limit was cut there and fails to decode.
  auto decoded = req.bodyCut ? common::Result<ConnTestRequest>(common::Error("unexpected end of JSON input",
                                                                             common::ErrorKind::kInvalid))
                             : DecodeConnTestRequest(req.body, kConnTestBodyLimit);
  if (!decoded) {
    logging::Tracef("conn", "system - invalid json request: {}", decoded.error().Message());
    resp.Status = "error";
    resp.Message = "Invalid JSON request";
    resp.Error = decoded.error().Message();
    return sendConnTestResponse(400, resp);
  }
  const ConnTestRequest& r = *decoded;
  const std::string nodeName = getNodeNameFromID(r.NodeID);
  logging::Tracef("conn", "{} - bilateral {} test requested (enable={}, {}s)", nodeName, r.TestType, r.Enable,
                  r.Duration);
  if (r.NodeID.empty() || r.GUID.empty() || r.TestType.empty()) {
    logging::Tracef("conn", "{} - missing required fields in bilateral test request", r.NodeID);
    resp.Status = "error";
    resp.Message = "Missing required fields";
    resp.Error = "NodeID, GUID, and TestType are required";
    return sendConnTestResponse(400, resp);
  }
  resp = processConnTestRequest(r, HostOf(req.remoteAddress), deps_.configCopy());
  logging::Tracef("conn", "{} - bilateral test response sent ({})", nodeName, resp.Status);
  return sendConnTestResponse(200, resp);
}

ConnTestResponse APIServer::processConnTestRequest(const ConnTestRequest& req, const std::string& remoteHost,
                                                   const models::Config& cfg) {
  ConnTestResponse out{.GUID = cfg.GUID};
  auto answer = [&](std::string status, std::string message, std::string error = {}) {
    out.Status = std::move(status);
    out.Message = std::move(message);
    out.Error = std::move(error);
    return out;
  };
  const std::string nodeName = getNodeNameFromID(req.NodeID);
  if (!deps_.hooks.TunnelRunning()) return answer("unavailable", "Tunnel is not running");

  const auto& peers = cfg.Wireguard.Peers;
  auto it = std::find_if(peers.begin(), peers.end(), [&](const models::Peer& p) { return p.NodeID == req.NodeID; });
  if (it == peers.end()) {
    if (peers.empty())
      return answer("retry-later", "Initial sync in progress - please retry in a few seconds",
                    "Peer configuration not yet loaded from server");
    return answer("denied", "Unknown peer", "Peer " + req.NodeID + " not found in configuration");
  }
  const models::Peer& peer = *it;
  if (req.GUID != peer.GUID) return answer("denied", "Authentication failed", "GUID mismatch");
  // The GUID is public; the tunnel address is what WireGuard's key check stands behind.
  if (!SecureIPHolds(peer.SecureIP, remoteHost)) {
    logging::Debugf("conn", "{} - bilateral rejected (request from {}, not the peer's tunnel address)", nodeName,
                    remoteHost);
    return answer("denied", "Authentication failed", "request not from the peer's tunnel address");
  }
  if (cfg.Wireguard.Self) {
    const auto& self = *cfg.Wireguard.Self;
    if (self.RelayHost) {
      logging::Debugf("conn", "{} - bilateral rejected (self is relay host)", nodeName);
      return answer("denied", "Relay host", "Self is relay host, bilateral tests not needed");
    }
    if (self.Cloak && !peer.HasCloak()) {
      logging::Tracef("conn", "{} - bilateral rejected (selfCloak + peer v{} has no cloak)", nodeName, peer.Version);
      return answer("denied", "Cloak incompatible", "Self is cloaked, peer has no cloak capability");
    }
  }

  if (req.Enable) {
    if (std::none_of(std::begin(kValidTypes), std::end(kValidTypes), [&](const char* t) { return req.TestType == t; }))
      return answer("denied", "Invalid test type", "Test type '" + req.TestType + "' is not supported");
    std::int64_t duration = req.Duration < 1 ? DefaultTestDuration : std::min(req.Duration, kMaxTestDuration);
    logging::Tracef("conn", "{} - processing bilateral {} test", nodeName, req.TestType);
    if (req.TestType == "direct" || req.TestType == "local") {
      auto [state, found] = deps_.peerStates->GetPeerState(req.NodeID);
      const bool skip = found && state.ConnectMethod == models::kStateDirect && req.TestType == "direct";
      logging::Tracef("conn", "{} - checking direct mode (current={}, type={}, skip={})", nodeName,
                      models::ConnectionStateString(state.ConnectMethod), req.TestType, skip);
      if (req.TestType == "local")
        logging::Tracef("conn", "{} - local test requested (current: {})", nodeName,
                        models::ConnectionStateString(state.ConnectMethod));
      if (skip) return answer("accepted", "Already in direct mode");
      deps_.testModes->SetTestMode(req.NodeID, req.TestType, duration, req.GUID);
      deps_.testModes->StoreRoutingState(req.NodeID, req.TestType);
      logging::Tracef("conn", "{} - direct test mode enabled", nodeName);
      const std::string type = req.TestType;
      const models::Peer copy = peer;
      tasks_.Start("testBack", [this, type, copy](std::stop_token st) { testBack(st, type, copy); });
    } else {
      deps_.testModes->SetTestMode(req.NodeID, req.TestType, duration, req.GUID);
    }
    return answer("accepted", "Test mode enabled for " + std::to_string(duration) + " seconds");
  }

  if (!deps_.testModes->ClearTestMode(req.NodeID)) return answer("info", "No active test mode found for peer");
  // Only the tests that changed this device's routing are committed; a relay or bandwidth test
  // left it as it was.
  if (req.TestType == "direct" || req.TestType == "local") commit(req.NodeID, req.TestType, nodeName);
  return answer("disabled", "Test succeeded - direct routing committed");
}

void APIServer::commit(const std::string& nodeID, const std::string& testType, const std::string& nodeName) {
  const auto now = deps_.clock->Now();
  const bool local = testType == "local";
  deps_.peerStates->ModifyPeerState(nodeID, [&](models::PeerState& s, bool) {
    s.ConnectMethod = local ? models::kStateLocal : models::kStateDirect;
    s.DirectCheckFailed = 0;
    s.DirectCheckNext = {};
    s.LastContact = now;
  });
  if (local)
    logging::Debugf("conn", "{} - bilateral test succeeded, committed to local mode", nodeName);
  else
    logging::Debugf("conn", "{} - bilateral test succeeded, committed to direct mode", nodeName);
}

void APIServer::testBack(std::stop_token stop, const std::string& testType, const models::Peer& peer) {
  if (!deps_.clock->SleepFor(1s, stop)) return;
  if (testType == "local" && !peer.LocalIP.empty()) {
    std::string localEndpoint = peer.LocalEndpoint;
    if (localEndpoint.empty() && std::count(peer.Endpoint.begin(), peer.Endpoint.end(), ':') == 1)
      localEndpoint = peer.LocalIP + ":" + peer.Endpoint.substr(peer.Endpoint.find(':') + 1);
    if (!localEndpoint.empty()) {
      logging::Tracef("conn", "{} - changing endpoint for local test ({} -> {})", peer.Name, peer.Endpoint,
                      localEndpoint);
      // Through a running proxy the LAN address goes to the proxy and WireGuard stays on it, so
      // the peer's traffic keeps its cloak.
      if (!deps_.hooks.ProxyLocalEndpoint(peer, localEndpoint)) {
        if (auto st = deps_.hooks.SetDeviceEndpoint(peer, localEndpoint); !st.ok()) {
          deps_.testModes->ClearTestMode(peer.NodeID);
          logging::Errorf("conn", "Failed to update endpoint for local test: {}", st.Message());
          return;
        }
      }
      logging::Tracef("conn", "{} - endpoint updated to {}", peer.Name, localEndpoint);
    }
  }
  const auto nets = SecureNets(peer.SecureIP);
  if (auto st = deps_.hooks.SetAllowedIPs(peer, nets); !st.ok()) {
    deps_.testModes->ClearTestMode(peer.NodeID);
    logging::Errorf("conn", "Failed to configure WireGuard for test mode: {}", st.Message());
    return;
  }
  std::string joined;
  for (const auto& n : nets) joined += (joined.empty() ? "" : ", ") + n;
  logging::Tracef("conn", "{} - test mode active (allowedips={})", peer.Name, joined);
  if (!deps_.clock->SleepFor(1s, stop)) return;

  const std::int64_t port = peer.HostIDPort > 0 ? peer.HostIDPort : HostIDServerPort;
  auto body = deps_.httpGet("http://" + peer.SecureIP + ":" + std::to_string(port) + "/", kTestBackFetchTimeout);
  if (!body || peer.GUID.empty() || body->find(peer.GUID) == std::string::npos) {
    logging::Tracef("conn", "{} - bilateral test-back failed, waiting for initiator", peer.Name);
    return;
  }
  logging::Debugf("conn", "{} - bilateral test-back succeeded, notifying peer", peer.Name);
  const models::Config cfg = deps_.configCopy();
  (void)deps_.disableTest(peer.SecureIP, port, cfg.NodeID, cfg.GUID, testType);
  commit(peer.NodeID, testType, peer.Name);
  deps_.testModes->ClearTestMode(peer.NodeID);
}

namespace {
std::mutex processMu;
Hooks processHooks;
std::shared_ptr<APIServer> apiHTTPServer;
}  // namespace

void SetHooks(Hooks hooks) {
  std::lock_guard lock(processMu);
  processHooks = std::move(hooks);
}

void HostAPIServer(std::stop_token stop) {
  if (stop.stop_requested()) return;
  std::shared_ptr<APIServer> server;
  {
    std::lock_guard lock(processMu);
    if (apiHTTPServer) return;
    apiHTTPServer = std::make_shared<APIServer>(ServerDeps{.hooks = processHooks});
    server = apiHTTPServer;
  }
  // A stop of the owning task ends the server even when the shutdown ran before it listened.
  std::stop_callback onStop(stop, [server] { server->Shutdown(); });
  // The handlers answer from memory and hand slow work to tasks: two threads keep one slow peer from
  // holding up the rest without idling more threads.
  server->Serve(netwk::HttpServerOptions{.address = "0.0.0.0", .port = HostIDServerPort, .handlerThreads = 2});
  std::lock_guard lock(processMu);
  if (apiHTTPServer == server) apiHTTPServer.reset();
}

void ShutdownAPIServer() {
  std::shared_ptr<APIServer> server;
  {
    std::lock_guard lock(processMu);
    server = apiHTTPServer;
  }
  if (server) server->Shutdown();
}

}  // namespace lumarest::apiserver
