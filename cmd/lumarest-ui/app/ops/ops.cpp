#include "cmd/lumarest-ui/app/ops/ops.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <utility>

#include "cmd/lumarest-ui/app/ops/ops-records.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/alerts.h"
#include "intern/models/json-record.h"
#include "intern/netwk/dial.h"
#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/secrets.h"

namespace lumarest::app::ops {
namespace {

using Json = nlohmann::json;
using rpcclient::Map;
using rpcclient::Value;

constexpr const char* kUi = "ui";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The page's JSON form of a record or value, keys as its field table names them.
template <typename T>
Json PageJson(const T& v) {
  return Json::parse(models::json::Encode(v).dump());
}

template <typename R>
Json RecordJson(const R& r) {
  return Json::parse(models::json::EncodeRecord(r).dump());
}

Json Plain(const Value& v) {
  auto j = rpcclient::ToPlainJson(v);
  return j.ok() ? *j : Json(nullptr);
}

std::string Text(const Map& m, std::string_view key) {
  const auto* s = rpcclient::Get<std::string>(m, key);
  return s ? *s : std::string();
}

bool Flag(const Map& m, std::string_view key, bool fallback = false) {
  const auto* b = rpcclient::Get<bool>(m, key);
  return b ? *b : fallback;
}

std::int64_t Integer(const Map& m, std::string_view key) {
  const auto* i = rpcclient::Get<std::int64_t>(m, key);
  return i ? *i : 0;
}

// Page arguments: a value of another kind counts as absent.
std::string ArgText(const Json& args, std::size_t i) {
  return args.is_array() && i < args.size() && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

bool ArgBool(const Json& args, std::size_t i) {
  return args.is_array() && i < args.size() && args[i].is_boolean() && args[i].get<bool>();
}

Json Arg(const Json& args, std::size_t i) { return args.is_array() && i < args.size() ? args[i] : Json(nullptr); }

std::string JsonText(const Json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(std::string(key));
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A list of maps, or a list of values of which only the maps count.
std::vector<Map> MapsOf(const Value* v, bool* wasList = nullptr) {
  std::vector<Map> out;
  if (!v) return out;
  if (const auto* maps = v->As<std::vector<Map>>()) {
    if (wasList) *wasList = false;
    return *maps;
  }
  if (const auto* list = v->As<rpcclient::List>()) {
    if (wasList) *wasList = true;
    for (const auto& e : *list)
      if (const auto* m = e.As<Map>()) out.push_back(*m);
  }
  return out;
}

std::string KindOfJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "map";
    case Json::value_t::string: return "text";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::null: return "none";
    default: return "number";
  }
}

[[noreturn]] void Fail(const std::string& text) { throw CallError(text); }

struct Gateways {
  std::vector<std::string> available;
};

// A name matches a gateway when it is its node ID, a prefix of it at a dot, or starts with it at a dot.
bool GatewayMatches(const std::string& name, const std::string& nodeID) {
  if (name == nodeID) return true;
  if (nodeID.size() > name.size() && nodeID.compare(0, name.size(), name) == 0 && nodeID[name.size()] == '.') return true;
  return name.size() > nodeID.size() && name.compare(0, nodeID.size(), nodeID) == 0 && name[nodeID.size()] == '.';
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

class Ops {
 public:
  explicit Ops(Host h) : h_(std::move(h)) {}

  common::Result<Map> Call(const std::string& method, const Map& args, common::Duration timeout) {
    return h_.agent->ElevateCallAgentWithTimeout(method, args, timeout);
  }
  common::Result<Map> Call(const std::string& method, const Map& args = {}) { return Call(method, args, h_.timeouts.call); }

  // Fails the page call with the not-running text in place of the client's time-out.
  void Check(const common::Result<Map>& r) {
    if (!r.ok()) Fail(NotRunningText(r.error()));
  }

  // --- route wrappers -------------------------------------------------------------------------

  std::vector<std::string> AvailableGateways(const models::Config& c) {
    std::vector<std::string> out;
    for (const auto& p : c.Wireguard.Peers)
      if (p.NetworkGateway) out.push_back(p.NodeID);
    return out;
  }

  common::Status CheckGatewayName(const models::Config& c, const std::string& name) {
    auto avail = AvailableGateways(c);
    if (avail.empty()) return common::Error("no gateways available");
    for (const auto& id : avail)
      if (GatewayMatches(name, id)) return common::Ok();
    return common::Error("unknown gateway '" + name + "' (available: " + Join(avail, ", ") + ")");
  }

  common::Status AddRouteOnAgent(const std::string& dest, std::string gateway) {
    auto c = h_.cachedConfig();
    if (!gateway.empty()) {
      if (auto s = CheckGatewayName(c, gateway); !s.ok()) return s;
    } else {
      gateway = c.Routes.Gateway;
      if (gateway.empty()) {
        auto avail = AvailableGateways(c);
        if (avail.empty()) return common::Error("no gateway available - use 'lumarest routes gateway <node>' to set one");
        gateway = avail.front();
      }
    }
    return Call("Daemon.AddRoute", {{"Dest", dest}, {"Gateway", gateway}}).status();
  }

  common::Status RemoveRouteOnAgent(const std::string& dest) {
    return Call("Daemon.RemoveRoute", {{"Dest", dest}}).status();
  }

  common::Status UpdateRoutesOnAgent(const models::Routes& routes) {
    auto r = Call("Daemon.UpdateRoutes", {{"Routes", Value(routes)}});
    if (!r.ok()) logging::Debugf("cli", "Daemon.UpdateRoutes failed: {}", r.error().Message());
    return r.status();
  }

  common::Status SetRouteGatewayOnAgent(const std::string& name) {
    auto c = h_.cachedConfig();
    if (!name.empty())
      if (auto s = CheckGatewayName(c, name); !s.ok()) return s;
    auto routes = c.Routes;
    routes.Gateway = name;
    return UpdateRoutesOnAgent(routes);
  }

  common::Status EnableRoutesOnAgent(bool on) {
    auto routes = h_.cachedConfig().Routes;
    routes.Enabled = on;
    return Call("Daemon.UpdateRoutes", {{"Routes", Value(routes)}}).status();
  }

  common::Status ClearRoutesOnAgent(const models::Routes& current) {
    for (const auto& r : current.List) {
      if (auto s = RemoveRouteOnAgent(r.Dest); !s.ok())
        return common::Error("failed to remove route " + r.Dest + ": " + s.Message(), s.error().Kind());
    }
    return UpdateRoutesOnAgent(models::Routes{});
  }

  // The gateway a route has now, from the cached configuration (empty: the default gateway).
  std::string CurrentGateway(const std::string& dest) {
    for (const auto& r : h_.cachedConfig().Routes.List)
      if (r.Dest == dest) return r.Gateway;
    return {};
  }

  static RouteResult Result(const common::Status& s) {
    RouteResult r;
    r.Success = s.ok();
    if (!s.ok()) {
      r.Error = s.Message();
      r.ErrorCode = ClassifyRouteError(r.Error);
    }
    return r;
  }

  // --- operations -----------------------------------------------------------------------------

  Json AddRoute(const Json& a) {
    auto s = AddRouteOnAgent(ArgText(a, 0), ArgText(a, 1));
    if (!s.ok()) logging::Errorf(kUi, "AddRoute failed: {}", s.Message());
    return RecordJson(Result(s));
  }

  Json RemoveRoute(const Json& a) {
    auto s = RemoveRouteOnAgent(ArgText(a, 0));
    if (!s.ok()) logging::Errorf(kUi, "RemoveRoute failed: {}", s.Message());
    return RecordJson(Result(s));
  }

  Json SetRouteGateway(const Json& a) {
    const auto dest = ArgText(a, 0);
    const auto gateway = ArgText(a, 1);
    const auto old = CurrentGateway(dest);
    if (auto s = RemoveRouteOnAgent(dest); !s.ok()) {
      logging::Errorf(kUi, "RemoveRoute failed in SetRouteGateway: {}", s.Message());
      return RecordJson(Result(s));
    }
    auto s = AddRouteOnAgent(dest, gateway);
    if (!s.ok()) {
      logging::Errorf(kUi, "AddRoute failed in SetRouteGateway: {}", s.Message());
      // The route is gone already: put the old one back rather than lose it.
      if (auto back = AddRouteOnAgent(dest, old); !back.ok())
        logging::Errorf(kUi, "restoring route {} failed: {}", dest, back.Message());
    }
    return RecordJson(Result(s));
  }

  Json SetDefaultGateway(const Json& a) {
    auto s = SetRouteGatewayOnAgent(ArgText(a, 0));
    if (!s.ok()) {
      logging::Errorf(kUi, "SetDefaultGateway failed: {}", s.Message());
      Fail(s.Message());
    }
    return nullptr;
  }

  Json UpdateRedirects(const Json& a) {
    RedirFormData f;
    Json form = Arg(a, 0);
    if (form.is_object()) {
      auto ordered = models::json::Json::parse(form.dump());
      if (auto s = models::json::DecodeRecord(ordered, f, "RedirFormData"); !s.ok())
        logging::Errorf(kUi, "UpdateRedirects: {}", s.Message());
    }
    logging::Debugf(kUi, "UpdateRedirects called with: active={}, relay={}, targets={}", f.RedirActive, f.RelayHost,
                    f.RedirTargetNames);
    if (auto s = EnableRoutesOnAgent(f.RedirActive); !s.ok()) logging::Errorf(kUi, "EnableRoutes failed: {}", s.Message());
    if (!f.RelayHost.empty() && f.RelayHost != "none") {
      if (auto s = SetRouteGatewayOnAgent(f.RelayHost); !s.ok()) {
        logging::Errorf(kUi, "SetDefaultGateway failed: {}", s.Message());
        logging::Errorf(kUi, "SetRouteGateway failed: {}", s.Message());
      }
    }
    if (!f.RedirTargetNames.empty()) {
      const auto before = h_.cachedConfig().Routes;
      if (auto s = ClearRoutesOnAgent(before); !s.ok()) logging::Errorf(kUi, "ClearRoutes failed: {}", s.Message());
      std::vector<std::string> added;
      std::string name;
      auto flush = [&] {
        auto t = Trim(name);
        name.clear();
        if (t.empty()) return;
        if (auto s = AddRouteOnAgent(t, ""); !s.ok()) {
          logging::Errorf(kUi, "AddRoute failed for {}: {}", t, s.Message());
        } else {
          added.push_back(t);
        }
      };
      for (char c : f.RedirTargetNames) {
        if (c == ',') flush();
        else name += c;
      }
      flush();
      // Routes that were cleared and not given again stay as they were when an add was refused.
      if (added.size() < static_cast<std::size_t>(std::count(f.RedirTargetNames.begin(), f.RedirTargetNames.end(), ',')) + 1) {
        for (const auto& r : before.List) {
          if (std::find(added.begin(), added.end(), r.Dest) != added.end()) continue;
          if (auto s = AddRouteOnAgent(r.Dest, r.Gateway); !s.ok())
            logging::Errorf(kUi, "restoring route {} failed: {}", r.Dest, s.Message());
        }
      }
    }
    if (auto s = Call("Daemon.RunAgentTask", {{"Task", "sync"}}).status(); !s.ok())
      logging::Errorf(kUi, "RunAgentSync failed: {}", s.Message());
    return nullptr;
  }

  Json UpdateRoutes(const Json& a) {
    models::Routes routes;
    try {
      auto ordered = models::json::Json::parse(Arg(a, 0).dump());
      if (auto s = models::json::Decode(ordered, routes, "Routes"); !s.ok()) {
        logging::Errorf(kUi, "UpdateRoutes: failed to unmarshal: {}", s.Message());
        Fail(s.Message());
      }
    } catch (const nlohmann::json::exception& e) {
      logging::Errorf(kUi, "UpdateRoutes: failed to marshal: {}", e.what());
      Fail(e.what());
    }
    auto r = Call("Daemon.UpdateRoutes", {{"Routes", Value(routes)}});
    if (!r.ok()) {
      logging::Errorf(kUi, "UpdateRoutes: RPC failed: {}", r.error().Message());
      Fail(r.error().Message());
    }
    if (auto e = Text(*r, "error"); !e.empty()) Fail(e);
    return nullptr;
  }

  Json GetRoutes(const Json&) {
    auto r = Call("Daemon.GetRoutes", Map{});
    if (!r.ok()) {
      logging::Errorf("cli", "Failed to get routes from agent: {}", r.error().Message());
      logging::Errorf(kUi, "GetRoutes failed: {}", r.error().Message());
      return Json{{"error", r.error().Message()}};
    }
    Json out = Json::object();
    for (const auto& [k, v] : *r) out[k] = Plain(v);
    return out;
  }

  Json UpdateAlerts(const Json& a) {
    models::Alerts alerts;
    try {
      auto ordered = models::json::Json::parse(Arg(a, 0).dump());
      if (auto s = models::json::Decode(ordered, alerts, "Alerts"); !s.ok()) {
        fmt::print("UpdateAlerts(): {}\n", s.Message());
        return nullptr;
      }
    } catch (const nlohmann::json::exception& e) {
      fmt::print("UpdateAlerts(): {}\n", e.what());
      return nullptr;
    }
    auto r = Call("Daemon.UpdateAlerts", {{"Alerts", Value(alerts)}});
    if (!r.ok()) {
      if (r.error().Is(common::ErrorKind::kTimeout)) fmt::print("UpdateAlerts() RPC: timeout waiting for daemon\n");
      else fmt::print("UpdateAlerts() RPC: {}\n", r.error().Message());
    }
    return nullptr;
  }

  VDevAddResult VDev(const Json& a, std::size_t first) {
    VDevAddResult out;
    auto r = Call("Daemon.VDevAdd", {{"TargetIP", ArgText(a, first)},
                                     {"Name", Lower(ArgText(a, first + 1))},
                                     {"Description", ArgText(a, first + 2)},
                                     {"MAC", ArgText(a, first + 3)}});
    if (!r.ok()) {
      logging::Debugf(kUi, "AddVDev failed: {}", r.error().Message());
      out.Error = r.error().Message();
      out.ErrorCode = ClassifyVDevError(out.Error);
      return out;
    }
    if (auto e = Text(*r, "Error"); !e.empty()) {
      out.Error = e;
      out.ErrorCode = ClassifyVDevError(e);
      return out;
    }
    out.Success = true;
    out.Name = Text(*r, "Name");
    out.SecureIP = Text(*r, "SecureIP");
    out.FQDN = Text(*r, "FQDN");
    out.MAC = Text(*r, "MAC");
    out.Warning = Text(*r, "Warning");
    return out;
  }

  Json RemoveVDev(const Json& a) {
    auto r = Call("Daemon.VDevRemove", {{"Name", Lower(ArgText(a, 0))}});
    if (!r.ok()) {
      logging::Debugf(kUi, "RemoveVDev failed: {}", r.error().Message());
      Fail(r.error().Message());
    }
    return nullptr;
  }

  Json GetLocalVDevs(const Json&) {
    auto r = Call("Daemon.VDevList");
    if (!r.ok()) {
      logging::Debugf(kUi, "GetLocalVDevs RPC failed: {}", r.error().Message());
      return Json::array();
    }
    std::vector<std::string> keys;
    for (const auto& [k, v] : *r) keys.push_back(k);
    logging::Debugf(kUi, "GetLocalVDevs RPC result keys: [{}]", Join(keys, " "));
    auto it = r->find("Devices");
    const Value* devices = it == r->end() ? nullptr : &it->second;
    if (!devices || (!devices->As<std::vector<Map>>() && !devices->As<rpcclient::List>())) {
      logging::Debugf(kUi, "GetLocalVDevs: Devices field is unexpected type {}", devices ? "value" : "none");
      return Json::array();
    }
    bool list = false;
    auto maps = MapsOf(devices, &list);
    if (list) logging::Debugf(kUi, "GetLocalVDevs: got {} devices ([]interface{{}})", maps.size());
    else logging::Debugf(kUi, "GetLocalVDevs: got {} devices ([]map[string]interface{{}})", maps.size());
    Json out = Json::array();
    for (const auto& m : maps) {
      LocalVDev d{Text(m, "SecureIP"), Text(m, "TargetIP"), Text(m, "Name"), Text(m, "Description"),
                  Text(m, "MAC"), Text(m, "PreviewPorts"), Text(m, "CreatedAt"), Flag(m, "NotResponding")};
      out.push_back(RecordJson(d));
    }
    logging::Debugf(kUi, "GetLocalVDevs: returning {} vdevs", out.size());
    return out;
  }

  Json ScanNetwork(const Json& a) {
    ScanNetworkResult out;
    Map args;
    if (auto subnet = ArgText(a, 0); !subnet.empty()) args["Subnet"] = subnet;
    auto r = Call("Daemon.ScanNetwork", args, h_.timeouts.scan);
    if (!r.ok()) {
      logging::Errorf(kUi, "ScanNetwork failed: {}", r.error().Message());
      out.Error = NotRunningText(r.error());
      return RecordJson(out);
    }
    if (auto e = Text(*r, "Error"); !e.empty()) {
      out.Error = e;
      return RecordJson(out);
    }
    out.Success = true;
    auto it = r->find("Devices");
    for (const auto& m : MapsOf(it == r->end() ? nullptr : &it->second))
      out.Devices.push_back({Text(m, "IP"), Text(m, "MAC"), Text(m, "Vendor"), Text(m, "Hostname"), Flag(m, "IsOnvif")});
    out.Count = Integer(*r, "Count");
    out.Subnet = Text(*r, "Subnet");
    return RecordJson(out);
  }

  Json GetVersionInfo(const Json&) {
    VersionInfo v{h_.version, h_.build};
    if (auto r = Call("Daemon.Version"); r.ok()) {
      if (auto b = Text(*r, "Build"); !b.empty()) v.Build = b;
    }
    return RecordJson(v);
  }

  // The login through the agent: "Daemon.LoginCentral", then its first sync's verdict.
  Json GoLogin(const Json& a) {
    const Json creds = Arg(a, 0);
    const std::string user = Lower(JsonText(creds, "Username"));
    const std::string password = JsonText(creds, "Password");
    Json out{{"Authenticated", false}, {"Error", ""}};
    bool authenticated = false;
    std::string syncedAt;
    if (!password.empty()) {
      auto r = Call("Daemon.LoginCentral", {{"Username", user}, {"Password", password}});
      if (!r.ok()) {
        std::string msg = r.error().Message();
        if (Contains(msg, "invalid character")) msg = "failed to contact server " + h_.cachedConfig().ConfigServer;
        h_.setAuthentication(false, "");
        logging::Debugf(kUi, "connection failed... {}", msg);
        out["Error"] = "agent unavailable";
        return out;
      }
      authenticated = Flag(*r, "Authenticated");
      syncedAt = Text(*r, "SyncedAt");
    }
    if (!authenticated) {
      h_.setAuthentication(false, "");
      logging::Debugf(kUi, "login failed...");
      out["Error"] = "login failed";
      return out;
    }
    auto [reason, note] = LoginOutcome(syncedAt);
    if (!reason.empty()) {
      logging::Debugf(kUi, "login refused: {}", reason);
      h_.setAuthentication(false, "");
      out["Error"] = reason;
      return out;
    }
    if (!note.empty()) logging::Infof(kUi, "login: {}", note);
    out["Note"] = note;
    logging::Debugf(kUi, "{} is authenticated...", user);
    h_.setAuthentication(true, "");
    out["Authenticated"] = true;
    return out;
  }

  std::pair<std::string, std::string> LoginOutcome(const std::string& syncedAt) {
    const auto deadline = h_.clock->Now() + h_.timeouts.loginOutcome;
    while (h_.clock->Now() < deadline) {
      if (auto r = Call("Daemon.LoginOutcome"); r.ok()) {
        auto reason = Text(*r, "LogoutReason");
        auto note = Text(*r, "LoginNote");
        if (!reason.empty() || !note.empty()) return {reason, note};
        if (Text(*r, "SyncedAt") != syncedAt && !Flag(*r, "LoginNewDevice")) return {};
      }
      h_.clock->SleepFor(h_.timeouts.loginPoll);
    }
    return {};
  }

  Json GoLogout(const Json&) {
    if (auto r = Call("Daemon.Logout"); !r.ok()) fmt::print("{}\n", r.error().Message());
    else fmt::print("Device is NOT authenticated\n");
    return false;
  }

  Json GoAction(const Json& a) {
    const std::string verb = ArgText(a, 0);
    logging::Debugf(kUi, "handling: {}", verb);
    auto timedOut = [](const common::Result<Map>& r) { return !r.ok() && r.error().Is(common::ErrorKind::kTimeout); };
    if (verb == "logout") {
      GoLogout(a);
    } else if (verb == "aclclear" || verb == "aclreset") {
      const bool clear = verb == "aclclear";
      const std::string what = clear ? "clear" : "reset";
      logging::Debugf(kUi, "Sending ACL: {}", what);
      Value acl = clear ? Value(std::string()) : Value("all." + h_.cachedConfig().AccountID);
      auto r = Call("Daemon.SetACL", {{"ACL", acl}});
      if (timedOut(r)) logging::Errorf(kUi, "Error: acl {} timeout - daemon not responding", what);
      else if (!r.ok()) logging::Errorf(kUi, "Error: could not {} ACL: {}", what, r.error().Message());
    } else if (verb == "gatewayon" || verb == "gatewayoff") {
      logging::Debugf(kUi, "GoAction gateway deprecated - use SetGateway()");
    } else if (verb == "tunnelstart" || verb == "tunnelstop") {
      const std::string cmd = verb == "tunnelstart" ? "start" : "stop";
      logging::Debugf(kUi, "Sending Tunnel: {}", cmd);
      auto r = Call("Daemon.TunnelControl", {{"Command", cmd}});
      if (timedOut(r)) logging::Errorf(kUi, "Error: tunnel {} timeout - daemon not responding", cmd);
    } else if (verb == "autostarton" || verb == "autostartoff") {
      const bool on = verb == "autostarton";
      logging::Debugf(kUi, "Sending AutoStart: {}", on ? "on" : "off");
      auto r = Call("Daemon.TunnelAutoStart", {{"Value", on}});
      if (timedOut(r)) logging::Errorf(kUi, "Error: autostart timeout - daemon not responding");
      else if (!r.ok()) logging::Errorf(kUi, "Error: could not set autostart: {}", r.error().Message());
    } else {
      logging::Debugf(kUi, "Settings: unknown action: {}", verb);
    }
    return verb;
  }

  Json PauseAllTraffic(const Json&) {
    Check(Call("Daemon.PauseAllTraffic"));
    const std::string url = h_.allTrafficSignIn();
    if (url.empty()) return nullptr;
    const std::string low = Lower(url);
    // The address came from the network we are on: only a web page may be opened.
    if (low.rfind("http://", 0) != 0 && low.rfind("https://", 0) != 0) {
      logging::Warnf(kUi, "open the network's sign-in page {}: not a web address", url);
      return nullptr;
    }
    if (auto s = h_.openURL(url); !s.ok()) logging::Warnf(kUi, "open the network's sign-in page {}: {}", url, s.Message());
    return nullptr;
  }

  Json RunDoctor(const Json&) {
    auto r = Call("Daemon.RunDoctor", Map{}, h_.timeouts.doctor);
    Check(r);
    return Text(*r, "Report");
  }

  Json SetACL(const Json& a) {
    const Json acl = Arg(a, 0);
    logging::Debugf(kUi, "Setting ACL (type={})", KindOfJson(acl));
    auto v = rpcclient::FromPlainJson(acl);
    if (!v.ok()) Fail(v.error().Message());
    auto r = Call("Daemon.SetACL", {{"ACL", *v}});
    if (!r.ok()) logging::Debugf(kUi, "Error: could not set ACL: {}", r.error().Message());
    Check(r);
    return nullptr;
  }

  Json SetAccessControl(const Json& a) {
    const bool on = ArgBool(a, 0);
    logging::Debugf(kUi, "Setting AccessControl to: {}", on);
    auto r = Call("Daemon.SetAccessControl", {{"Enabled", on}});
    if (!r.ok()) logging::Debugf(kUi, "Error: could not set AccessControl: {}", r.error().Message());
    Check(r);
    return nullptr;
  }

  Json SetGateway(const Json& a) {
    const bool on = ArgBool(a, 0);
    logging::Debugf(kUi, "Setting Gateway to: {}", on);
    RouteResult out;
    auto r = Call("Daemon.SetGateway", {{"Gateway", on}});
    if (!r.ok()) {
      logging::Debugf(kUi, "Error: could not set Gateway: {}", r.error().Message());
      out.Error = NotRunningText(r.error());
      out.ErrorCode = ClassifyRouteError(out.Error);
    } else {
      out.Success = true;
    }
    return RecordJson(out);
  }

  Json SetConfigServer(const Json& a) {
    ConfigServerResult out;
    std::string server = Trim(ArgText(a, 0));
    if (server.empty()) {
      server = config::DefaultConfigServer;
    } else {
      auto n = netwk::NormalizeConfigServer(server);
      if (!n.ok()) {
        out.Error = n.error().Message();
        return RecordJson(out);
      }
      server = *n;
    }
    auto r = Call("Daemon.SetConfigServer", {{"ConfigServer", server}});
    if (!r.ok()) {
      out.Error = r.error().Message();
      return RecordJson(out);
    }
    out.ConfigServer = Text(*r, "ConfigServer");
    return RecordJson(out);
  }

  Json SetLogLevel(const Json& a) {
    auto r = Call("Daemon.SetLogLevel", {{"LogLevel", ArgText(a, 0)}});
    if (!r.ok()) return "";
    auto level = Text(*r, "LogLevel");
    if (!level.empty()) logging::UpdateSettings(level, {});
    return level;
  }

  Json GetLogLevel(const Json&) {
    auto r = Call("Daemon.GetLogLevel");
    return r.ok() ? Text(*r, "LogLevel") : std::string("info");
  }

  Json SetUpgradeChannel(const Json& a) {
    auto r = Call("Daemon.SetUpgradeChannel", {{"Channel", ArgText(a, 0)}});
    if (!r.ok()) logging::Debugf(kUi, "SetUpgradeChannel failed: {}", r.error().Message());
    Check(r);
    return nullptr;
  }

  // No target: the agent upgrades on the channel the device keeps.
  Json StartUpgrade(const Json&) {
    auto r = Call("Daemon.RunUpgrade");
    if (!r.ok()) logging::Debugf(kUi, "StartUpgrade failed: {}", r.error().Message());
    Check(r);
    return nullptr;
  }

  Json GetAlerts(const Json&) {
    Json empty{{"Alerts", Json::array()}, {"RecentCount", 0}};
    if (!h_.windowVisible()) return empty;
    auto r = Call("Daemon.GetAlerts");
    const std::vector<models::Alert>* alerts = r.ok() ? rpcclient::Get<std::vector<models::Alert>>(*r, "Alerts") : nullptr;
    if (!alerts) {
      const auto n = alertFailures_.fetch_add(1) + 1;
      if (n % 20 == 1) {
        if (!r.ok() && r.error().Is(common::ErrorKind::kTimeout))
          logging::Debugf("daemon", "Daemon not responding for alerts - RPC timeout");
        else
          logging::Debugf("daemon", "Daemon not available for alerts - waiting for connection...");
      }
      return empty;
    }
    auto sorted = *alerts;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.Created > y.Created; });
    Json list = Json::array();
    for (const auto& al : sorted) list.push_back(RecordJson(al));
    return Json{{"Alerts", list}, {"RecentCount", Integer(*r, "RecentCount")}};
  }

  Json ClearAlerts(const Json&) {
    auto r = Call("Daemon.ClearAlerts");
    if (!r.ok()) {
      logging::Errorf("daemon", "Failed to clear alerts: {}", r.error().Message());
      return false;
    }
    return Flag(*r, "Success");
  }

  Json CheckPeerAlive(const Json& a) {
    const auto ip = ArgText(a, 0);
    auto r = Call("Daemon.CheckPeerAlive", {{"SecureIP", ip}});
    if (!r.ok()) {
      logging::Debugf(kUi, "CheckPeerAlive({}): {}", ip, r.error().Message());
      return true;
    }
    return Flag(*r, "Alive");
  }

  Json GetPeersList(const Json&) {
    auto r = Call("Daemon.GetCurrentPeers");
    if (!r.ok()) {
      logging::Debugf(kUi, "Failed to get current peers: {}", r.error().Message());
      return Json::array();
    }
    auto it = r->find("Peers");
    Json peers = it == r->end() ? Json::array() : Plain(it->second);
    return peers.is_array() ? peers : Json::array();
  }

  Json GetPeersStateMap(const Json&) {
    if (!h_.windowVisible()) return PageJson(h_.cachedPeerStates());
    auto r = Call("Daemon.GetPeersStateMap");
    if (!r.ok()) {
      logging::Debugf(kUi, "Failed to get peers state map: {}", r.error().Message());
      return Json::object();
    }
    auto it = r->find("PeerStateMap");
    Json m = it == r->end() ? Json::object() : Plain(it->second);
    return m.is_object() ? m : Json::object();
  }

  // The cached configuration without its secrets: the page never holds a token or a key.
  Json ConfigText(const Json&) {
    auto c = h_.cachedConfig();
    rpcclient::ClearSecrets(c);
    try {
      return models::json::EncodeRecord(c).dump();
    } catch (const std::exception& e) {
      fmt::print("Config(): {}\n", e.what());
      return "{}";
    }
  }

  Json IsAgentAlive(const Json&) { return Call("Daemon.Version").ok(); }

  std::atomic<std::uint64_t> alertFailures_{0};
  Host h_;
};

using Method = Json (Ops::*)(const Json&);

const std::vector<std::pair<const char*, Method>>& Table() {
  static const std::vector<std::pair<const char*, Method>> table = {
      {"AddRoute", &Ops::AddRoute},
      {"CheckPeerAlive", &Ops::CheckPeerAlive},
      {"ClearAlerts", &Ops::ClearAlerts},
      {"Config", &Ops::ConfigText},
      {"GetAlerts", &Ops::GetAlerts},
      {"GetLocalVDevs", &Ops::GetLocalVDevs},
      {"GetLogLevel", &Ops::GetLogLevel},
      {"GetPeersList", &Ops::GetPeersList},
      {"GetPeersStateMap", &Ops::GetPeersStateMap},
      {"GetRoutes", &Ops::GetRoutes},
      {"GetVersionInfo", &Ops::GetVersionInfo},
      {"GoAction", &Ops::GoAction},
      {"GoLogin", &Ops::GoLogin},
      {"GoLogout", &Ops::GoLogout},
      {"IsAgentAlive", &Ops::IsAgentAlive},
      {"PauseAllTraffic", &Ops::PauseAllTraffic},
      {"RemoveRoute", &Ops::RemoveRoute},
      {"RemoveVDev", &Ops::RemoveVDev},
      {"RunDoctor", &Ops::RunDoctor},
      {"ScanNetwork", &Ops::ScanNetwork},
      {"SetACL", &Ops::SetACL},
      {"SetAccessControl", &Ops::SetAccessControl},
      {"SetConfigServer", &Ops::SetConfigServer},
      {"SetDefaultGateway", &Ops::SetDefaultGateway},
      {"SetGateway", &Ops::SetGateway},
      {"SetLogLevel", &Ops::SetLogLevel},
      {"SetRouteGateway", &Ops::SetRouteGateway},
      {"SetUpgradeChannel", &Ops::SetUpgradeChannel},
      {"StartUpgrade", &Ops::StartUpgrade},
      {"UpdateAlerts", &Ops::UpdateAlerts},
      {"UpdateRedirects", &Ops::UpdateRedirects},
      {"UpdateRoutes", &Ops::UpdateRoutes},
  };
  return table;
}

}  // namespace

std::string ClassifyRouteError(std::string_view text) {
  const auto t = Lower(text);
  if (Contains(t, "invalid") && Contains(t, "destination")) return "INVALID_DEST";
  if (Contains(t, "not found")) return "NOT_FOUND";
  if (Contains(t, "already exists") || Contains(t, "duplicate")) return "DUPLICATE";
  return {};
}

std::string ClassifyVDevError(std::string_view text) {
  const auto t = Lower(text);
  if (Contains(t, "already exists") || Contains(t, "duplicate")) return "DUPLICATE";
  if (Contains(t, "invalid") && Contains(t, "ip")) return "INVALID_IP";
  if (Contains(t, "invalid") && Contains(t, "hostname")) return "INVALID_HOSTNAME";
  return {};
}

std::string NotRunningText(const common::Error& e) {
  return e.Is(common::ErrorKind::kTimeout) ? std::string(kAgentNotRunning) : e.Message();
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const auto& [name, m] : Table()) out.emplace_back(name);
  out.insert(out.end(), {"AddVDev", "UpdateVDev", "VDevPublishHoldMs"});
  std::sort(out.begin(), out.end());
  return out;
}

void Register(CallTable& table, Host host) {
  auto ops = std::make_shared<Ops>(std::move(host));
  for (const auto& [name, method] : Table())
    table[name] = [ops, method](const Json& args) { return ((*ops).*method)(args); };
  table["AddVDev"] = [ops](const Json& args) { return RecordJson(ops->VDev(args, 0)); };
  // The old name is not used: the agent keys devices by their address.
  table["UpdateVDev"] = [ops](const Json& args) { return RecordJson(ops->VDev(args, 1)); };
  table["VDevPublishHoldMs"] = [](const Json&) { return Json(5000); };
}

}  // namespace lumarest::app::ops
