#include "cmd/lumarest/handlers/diagnostic-commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/lumarest/handlers/interrupt.h"
#include "cmd/lumarest/handlers/output.h"
#include "cmd/lumarest/handlers/words.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "intern/common/bounded-json.h"
#include "intern/common/task.h"
#include "intern/firewall/firewall.h"
#include "intern/models/config-manager.h"
#include "intern/models/vdevices.h"
#include "intern/netwk/http-client.h"
#include "intern/netwk/http-server.h"
#include "intern/rpcclient/codec.h"

namespace lumarest::handlers {

namespace {

using Args = std::vector<std::string>;
using rpcclient::Map;
using namespace std::chrono_literals;

constexpr common::JsonLimits kTypedJson{.maxBytes = 1u << 20};
constexpr auto kHTTPTestClientTimeout = 10s;
constexpr auto kHTTPTestShutdown = 5s;

std::mutex ruleCheckMu;
std::function<bool(const std::string&)> ruleCheck;

bool RuleExists(const std::string& rule) {
  std::function<bool(const std::string&)> check;
  {
    std::lock_guard lock(ruleCheckMu);
    check = ruleCheck;
  }
  return check ? check(rule) : firewall::Default().RuleExists(rule);
}

common::Result<Map> Call(const std::string& method, const Map& args = {}) {
  return screens::Client().ElevateCallAgent(method, args);
}

std::string Joined(const Args& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) out += (i == from ? "" : " ") + words[i];
  return out;
}

// A value as its plain text: numbers in decimal, flags as true or false.
std::string Plain(const rpcclient::Value& v) {
  if (const auto* s = v.As<std::string>()) return *s;
  if (const auto* i = v.As<std::int64_t>()) return std::to_string(*i);
  if (const auto* b = v.As<bool>()) return *b ? "true" : "false";
  if (const auto* d = v.As<double>()) return fmt::format("{}", *d);
  if (v.IsNil()) return "<nil>";
  auto j = rpcclient::ToPlainJson(v);
  return j ? j->dump() : std::string();
}

std::string Field(const Map& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? "<nil>" : Plain(it->second);
}

std::string Left(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string VDevColumn(const Map& m) {
  const auto* flag = rpcclient::Get<bool>(m, "vdev");
  if (!flag || !*flag) return "";
  const auto* dst = rpcclient::Get<std::string>(m, "orig_dst_ip");
  return dst && !dst->empty() ? *dst : "yes";
}

// The entries of a detailed list that are string-keyed maps.
std::vector<Map> Entries(const Map& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end()) return {};
  if (const auto* maps = it->second.As<std::vector<Map>>()) return *maps;
  std::vector<Map> out;
  if (const auto* list = it->second.As<rpcclient::List>())
    for (const auto& e : *list)
      if (const auto* m = e.As<Map>()) out.push_back(*m);
  return out;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

void SetFirewallRuleCheckForTest(std::function<bool(const std::string& rule)> check) {
  std::lock_guard lock(ruleCheckMu);
  ruleCheck = std::move(check);
}

// ---- firewall

std::string RenderFirewallReport(const FirewallFacts& f) {
  std::string out = "\nWindows Firewall Rules:\n";
  out += fmt::format("  [{}] Lumarest WireGuard (UDP {})\n", f.wgRule ? "OK" : "MISSING", f.wgPort);
  out += fmt::format("  [{}] Lumarest ID (TCP {})\n", f.idRule ? "OK" : "MISSING", f.idPort);
  out += "\nWinDivert NAT:\n";
  if (!f.gatewayMode && f.virtualDevices == 0) {
    out += "  Status: NAT disabled (no gateway mode or virtual devices)\n";
  } else {
    out += fmt::format("  Status: {}\n", f.natActive ? "Active" : "Inactive");
    if (f.gatewayMode && f.virtualDevices > 0) {
      out += "  Reason: Gateway mode + Virtual devices\n";
    } else if (f.gatewayMode) {
      out += "  Reason: Gateway mode\n";
    } else {
      out += fmt::format("  Reason: Virtual devices ({} configured)\n", f.virtualDevices);
    }
    if (f.natActive) {
      out += fmt::format("  Private Subnet: {}\n", f.privateSubnet.empty() ? "unknown" : f.privateSubnet);
      out += "  Port Range: 40000-49151\n\n";
      if (f.accessControl && !f.aclLegacy.empty()) {
        std::string list = f.aclLegacy;
        std::replace(list.begin(), list.end(), ',', ' ');
        out += "  ACL Enforcement: Enabled\n";
        out += fmt::format("  ACL Config: {}\n", list);
        out += "  Allowed IPs: (use 'lumarest acl ip' to view)\n";
      } else if (f.accessControl) {
        out += "  ACL Enforcement: Disabled (no ACL configured)\n";
      } else {
        out += "  ACL Enforcement: Disabled (AccessControl off)\n";
      }
    }
  }
  out += "\nNote: WinDivert operates at WFP highest priority (before Windows Firewall)\n"
         "      Only WireGuard and ID rules are needed in Windows Firewall\n"
         "      ICMP, ACL, and NAT are handled by WinDivert at packet level\n";
  return out;
}

common::Status HandleFirewall(const Args&) {
  const models::Config cfg = models::GetConfigManagerClient().GetConfigCopyClient();
  FirewallFacts f;
  f.wgRule = RuleExists(firewall::kRuleWG);
  f.idRule = RuleExists(firewall::kRuleID);
  const auto listen = WholeNumber(cfg.Wireguard.ListenPort);
  f.wgPort = listen ? static_cast<int>(*listen) : firewall::kDefaultWgListenPort;
  f.idPort = static_cast<int>(WholeNumber(firewall::kHostIDPort).value_or(0));
  f.gatewayMode = cfg.Wireguard.Self && cfg.Wireguard.Self->NetworkGateway;
  f.virtualDevices = models::GetDevicesManager().GetDevices().size();
  if (f.gatewayMode || f.virtualDevices > 0) {
    // Only the agent knows whether its packet gateway translates.
    auto r = Call("Daemon.GetNATStats", {{"Detailed", false}});
    const bool* on = r ? rpcclient::Get<bool>(*r, "nat_enabled") : nullptr;
    f.natActive = on && *on;
  }
  f.privateSubnet = cfg.Wireguard.Network;
  if (cfg.Wireguard.Self) {
    f.accessControl = cfg.Wireguard.Self->AccessControl;
    f.aclLegacy = cfg.Wireguard.Self->ACL.LegacyForm();
  }
  Out() << RenderFirewallReport(f) << std::flush;
  return {};
}

// ---- nat

common::Status HandleNATStats(const Args& args) {
  const bool detailed = !args.empty() && (args[0] == "-d" || args[0] == "--detailed" || args[0] == "detailed");
  auto r = Call("Daemon.GetNATStats", {{"Detailed", detailed}});
  if (!r) return common::Error("getting NAT stats: " + r.error().Message(), r.error().Kind());
  std::ostream& out = Out();
  if (const auto* e = rpcclient::Get<std::string>(*r, "Error"); e && !e->empty()) {
    out << *e << "\n" << std::flush;
    return {};
  }
  auto count = [&](const char* key) { return rpcclient::Get<std::int64_t>(*r, key); };
  out << "NAT Table Statistics:\n\n";
  if (const auto* n = count("tcp_entries")) out << fmt::format("  TCP entries:  {}\n", *n);
  if (const auto* n = count("udp_entries")) out << fmt::format("  UDP entries:  {}\n", *n);
  if (const auto* n = count("icmp_entries")) out << fmt::format("  ICMP entries: {}\n", *n);
  if (const auto* n = count("vdev_mappings"); n && *n > 0) out << fmt::format("  VDev mappings: {}\n", *n);
  if (const auto* n = count("total_entries")) out << fmt::format("  Total entries: {}\n", *n);
  if (detailed) {
    out << "\nDetailed NAT Entries:\n\n";
    if (auto vdev = Entries(*r, "vdev"); !vdev.empty()) {
      out << "Virtual Device Mappings:\n";
      for (const auto& m : vdev) out << fmt::format("  {} -> {}\n", Field(m, "secure_ip"), Field(m, "target_ip"));
      out << "\n";
    }
    if (auto flows = Entries(*r, "tcp_udp"); !flows.empty()) {
      out << "TCP/UDP NAT Entries:\n";
      out << fmt::format("{:<6}  {:<5}  {:<15}  {:<6}  {:<6}  {}\n", "Proto", "Port", "Orig IP", "OPort", "Age", "VDev");
      for (const auto& m : flows)
        out << fmt::format("{}  {}  {}  {}  {}s  {}\n", Left(Field(m, "protocol"), 6), Left(Field(m, "nat_port"), 5),
                           Left(Field(m, "orig_src_ip"), 15), Left(Field(m, "orig_src_port"), 6),
                           Left(Field(m, "age_seconds"), 6), VDevColumn(m));
      out << "\n";
    }
    if (auto icmp = Entries(*r, "icmp"); !icmp.empty()) {
      out << "ICMP NAT Entries:\n";
      out << fmt::format("{:<5}  {:<15}  {:<6}  {:<6}  {}\n", "ID", "Orig IP", "OrgID", "Age", "VDev");
      for (const auto& m : icmp)
        out << fmt::format("{}  {}  {}  {}s  {}\n", Left(Field(m, "nat_id"), 5), Left(Field(m, "orig_src_ip"), 15),
                           Left(Field(m, "orig_id"), 6), Left(Field(m, "age_seconds"), 6), VDevColumn(m));
      out << "\n";
    }
  }
  out << "\nUse 'lumarest nat -d' for detailed NAT table entries\n" << std::flush;
  return {};
}

// ---- httptest

std::string httpTestClient(const std::string& host, int port) {
  if (port < 1 || port > 65535) return "";
  const std::string url = fmt::format("http://{}:{}/", host.find(':') != std::string::npos ? "[" + host + "]" : host,
                                      port);
  netwk::HttpClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHTTPTestClientTimeout);
  options.serverDial = false;
  options.network = "tcp";
  auto client = netwk::NewHttpClient(options);
  netwk::HttpRequest req;
  req.url = url;
  req.timeout = options.timeout;
  req.maxBody = 1024;
  req.keepPrefix = true;
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Do(req);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    const std::string text = r.error().Message();
    if (r.error().Is(common::ErrorKind::kRefused) || Contains(text, "refused"))
      return fmt::format("{}:{} connection refused\n", host, port);
    if (r.error().Is(common::ErrorKind::kTimeout) || Contains(text, "timeout"))
      return fmt::format("{}:{} timeout\n", host, port);
    if (Contains(text, "no such host")) return fmt::format("{}:{} host not found\n", host, port);
    return fmt::format("{}:{} error: {}\n", host, port, text);
  }
  const std::string body = Trim(r->body);
  if (r->status == 200 && (body == "OK" || body.empty())) return fmt::format("{}:{} OK ({}ms)\n", host, port, ms);
  const std::string reason = ReasonPhrase(r->status);
  const std::string statusLine = std::to_string(r->status) + (reason.empty() ? "" : " " + reason);
  return fmt::format("{}:{} {} {} ({}ms)\n", host, port, r->status, statusLine, ms);
}

common::Status startHTTPTestServer(long long port) {
  if (port < 1 || port > 65535) return common::Error(fmt::format("invalid port: {}", port));
  std::ostream& out = Out();
  std::mutex outMu;
  out << fmt::format("Listening on :{}\n", port) << std::flush;
  netwk::HttpServerOptions options;
  options.port = static_cast<std::uint16_t>(port);
  auto server = netwk::ListenHttpServer(options);
  if (!server) return common::Error("server error: " + server.error().Message(), server.error().Kind());
  (*server)->HandleDefault(4096, [&out, &outMu](const netwk::ServerRequest& req) {
    {
      std::lock_guard lock(outMu);
      out << req.remoteAddress << " -> OK\n" << std::flush;
    }
    return netwk::ServerResponse{200, {{"Content-Type", "text/plain"}}, "OK\n"};
  });
  common::Status served;
  RunUntilInterrupted([&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    bool ended = false;
    std::jthread serving = common::StartTask("httptest server", [&](std::stop_token) {
      auto st = (*server)->Serve();
      std::lock_guard lock(mu);
      served = st;
      ended = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [&] { return ended; });
    }
    (void)(*server)->Shutdown(kHTTPTestShutdown);
    serving.join();
  });
  if (!served.ok() && !served.error().Is(common::ErrorKind::kClosed))
    return common::Error("server error: " + served.Message(), served.error().Kind());
  return {};
}

common::Status HandleHTTPTest(const Args& args) {
  if (args.empty()) {
    Out() << "Usage: httptest <port>        # server\n"
             "       httptest <host> [port] # client\n"
          << std::flush;
    return {};
  }
  if (args.size() > 2) return common::Error("too many arguments");
  if (args.size() == 1) {
    if (auto port = WholeNumber(args[0])) return startHTTPTestServer(*port);
    Out() << httpTestClient(args[0], 80) << std::flush;
    return {};
  }
  auto port = WholeNumber(args[1]);
  if (!port) return common::Error("invalid port: " + args[1]);
  if (*port < 1 || *port > 65535) return common::Error(fmt::format("invalid port: {}", *port));
  Out() << httpTestClient(args[0], static_cast<int>(*port)) << std::flush;
  return {};
}

// ---- signal

std::string signalUsage() {
  return "Usage: lumarest signal <subcommand> [args]\n"
         "\n"
         "Subcommands:\n"
         "  echo <dest> <message>       Send echo request (dest: hub, account, or node.account)\n"
         "  send <dest> <json>          Send JSON payload to destination\n"
         "  json <full-message>         Send full JSON message (from, to, payload)\n"
         "  status                      Show signal channel status\n"
         "  help                        Show this help\n"
         "\n"
         "Examples:\n"
         "  lumarest signal echo hub \"hello world\"\n"
         "  lumarest signal echo myaccount ping\n"
         "  lumarest signal send node1.myaccount '{\"type\":\"ready\"}'\n"
         "  lumarest signal json '{\"to\":\"myaccount\",\"payload\":{\"cmd\":\"echo\",\"data\":\"test\"}}'\n";
}

namespace {

common::Status handleSignalEcho(const Args& a) {
  if (a.size() < 2) return common::Error("usage: lumarest signal echo <dest> <message>");
  const std::string message = Joined(a, 1);
  auto r = Call("Daemon.SignalEcho", {{"Dest", a[0]}, {"Data", message}});
  if (!r) return r.error().Wrap("failed to send echo");
  Out() << fmt::format("Echo sent to {}: {}\n", a[0], message) << std::flush;
  return {};
}

common::Status handleSignalSend(const Args& a) {
  if (a.size() < 2) return common::Error("usage: lumarest signal send <dest> <json>");
  const std::string text = Joined(a, 1);
  auto parsed = common::ParseJson(text, kTypedJson);
  if (!parsed) return parsed.error().Wrap("invalid JSON payload");
  if (!parsed->is_object()) return common::Error("invalid JSON payload: not a JSON object", common::ErrorKind::kInvalid);
  auto payload = rpcclient::FromPlainJson(*parsed);
  if (!payload) return payload.error().Wrap("invalid JSON payload");
  const auto* map = payload->As<Map>();
  if (!map) return common::Error("invalid JSON payload: not a JSON object", common::ErrorKind::kInvalid);
  if (a[0].find('.') == std::string::npos)
    Out() << fmt::format("Note: '{}' has no dot, will broadcast to all nodes in account\n", a[0]) << std::flush;
  auto r = Call("Daemon.SignalSend", {{"To", a[0]}, {"Payload", *map}});
  if (!r) return r.error().Wrap("failed to send message");
  Out() << fmt::format("Sent to {}: {}\n", a[0], text) << std::flush;
  return {};
}

common::Status handleSignalJSON(const Args& a) {
  if (a.empty()) return common::Error("usage: lumarest signal json '{\"to\":\"dest\",\"payload\":{...}}'");
  const std::string text = Joined(a, 0);
  auto parsed = common::ParseJson(text, kTypedJson);
  if (!parsed) return parsed.error().Wrap("invalid JSON");
  if (!parsed->is_object()) return common::Error("invalid JSON: not a JSON object", common::ErrorKind::kInvalid);
  std::string from, to;
  for (const auto& [key, field] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string())
      return common::Error(fmt::format("invalid JSON: \"{}\" is not a text", key), common::ErrorKind::kInvalid);
    *field = it->get<std::string>();
  }
  if (to.empty()) return common::Error("missing 'to' field in JSON");
  auto payload = parsed->find("payload");
  if (payload == parsed->end()) return common::Error("missing 'payload' field in JSON");
  Map args{{"To", to}, {"PayloadJSON", payload->dump()}};
  if (!from.empty()) args["From"] = from;
  auto r = Call("Daemon.SignalSendJSON", args);
  if (!r) return r.error().Wrap("failed to send");
  Out() << fmt::format("Sent: {}\n", text) << std::flush;
  return {};
}

common::Status handleSignalStatus(const Args&) {
  auto r = Call("Daemon.SignalStatus");
  if (!r) return r.error().Wrap("failed to get status");
  const bool* on = rpcclient::Get<bool>(*r, "Connected");
  Out() << (on && *on ? "Signal channel: connected\n" : "Signal channel: not connected\n") << std::flush;
  return {};
}

}  // namespace

common::Status HandleSignal(const Args& args) {
  const std::string sub = args.empty() ? "help" : Lower(args[0]);
  const Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  if (sub == "help") {
    Out() << signalUsage() << std::flush;
    return {};
  }
  if (sub == "echo") return handleSignalEcho(rest);
  if (sub == "send") return handleSignalSend(rest);
  if (sub == "json") return handleSignalJSON(rest);
  if (sub == "status") return handleSignalStatus(rest);
  return common::Error("unknown signal subcommand: " + sub);
}

// ---- timeout

common::Status HandleTestTimeout(const Args&) {
  auto r = Call("Daemon.TestTimeout");
  if (!r) return r.error();
  std::string text = "map[";
  bool first = true;
  for (const auto& [k, v] : *r) {
    text += (first ? "" : " ") + k + ":" + Plain(v);
    first = false;
  }
  Out() << "Unexpected result: " << text << "]\n" << std::flush;
  return {};
}

}  // namespace lumarest::handlers
