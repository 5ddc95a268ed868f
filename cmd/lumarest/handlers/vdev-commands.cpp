#include "cmd/lumarest/handlers/vdev-commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <regex>

#include "cmd/lumarest/screens/device-lists.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "intern/models/config-manager.h"
#include "intern/models/json-record.h"
#include "intern/wireguard/dns-publish.h"
#include "intern/wireguard/host-net-query.h"

namespace lumarest::handlers {

using rpcclient::Map;
using namespace std::chrono_literals;

namespace {

// A reply's device list is the agent's to fill; a broken or hostile one is cut here.
constexpr std::size_t kMaxDevices = 4096;

std::mutex depsMu;
VDevDeps vdevDeps;

VDevDeps Deps() {
  std::lock_guard lock(depsMu);
  VDevDeps d = vdevDeps;
  if (!d.call)
    d.call = [](const std::string& method, const Map& args, common::Duration timeout) {
      return screens::Client().ElevateCallAgentWithTimeout(method, args, timeout);
    };
  if (!d.waitDNS) d.waitDNS = wireguard::WaitDNSPublished;
  if (!d.network)
    d.network = [] { return models::GetConfigManagerClient().GetConfigCopyClient().Wireguard.Network; };
  if (!d.defaultAddress) d.defaultAddress = [] { return wireguard::GetDefaultInterface().address; };
  if (!d.clock) d.clock = common::RealClock();
  return d;
}

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void Out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}
void Err(const std::string& text) {
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string Text(const Map& m, const char* key) {
  auto* v = rpcclient::Get<std::string>(m, key);
  return v ? *v : std::string();
}
bool Flag(const Map& m, const char* key) {
  auto* v = rpcclient::Get<bool>(m, key);
  return v && *v;
}

// The elements of "Devices" that are maps; both list forms the codec produces are read.
std::vector<Map> DeviceList(const Map& reply) {
  std::vector<Map> out;
  auto it = reply.find("Devices");
  if (it == reply.end()) return out;
  if (auto* maps = it->second.As<std::vector<Map>>()) {
    for (const auto& m : *maps) {
      if (out.size() == kMaxDevices) break;
      out.push_back(m);
    }
  } else if (auto* list = it->second.As<rpcclient::List>()) {
    for (const auto& v : *list) {
      if (out.size() == kMaxDevices) break;
      if (auto* m = v.As<Map>()) out.push_back(*m);
    }
  }
  return out;
}

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string Row(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                const std::string& e) {
  return fmt::format("{:<12}  {:<15}  {:<15}  {:<40}  {}\n", a, b, c, d, e);
}

// The overlay network and this computer's default address, when both are known.
std::string RouteHint(const VDevDeps& d) {
  const std::string network = d.network();
  std::string address = d.defaultAddress();
  address = address.substr(0, address.find('/'));
  if (network.empty() || address.empty()) return "";
  return fmt::format("  ip route add {} via {}\n", network, address);
}

common::Status List(const std::vector<std::string>&) {
  const VDevDeps d = Deps();
  auto r = d.call("Daemon.VDevList", {}, rpcclient::kDefaultTimeout);
  if (!r) return common::Error("listing virtual devices: " + r.error().Message(), r.error().Kind());
  auto devices = DeviceList(*r);
  if (devices.empty()) {
    Out("No virtual devices configured.\nUse 'lumarest vdev add <ip> <name>' to add one.\n");
    return {};
  }
  std::string out = Row("Name", "SecureIP", "TargetIP", "FQDN", "Description");
  for (const auto& m : devices) {
    std::string desc = Text(m, "Description");
    if (!Flag(m, "Enabled")) desc = Trim(desc + " (pending)");
    if (Flag(m, "NotResponding")) desc = Trim(desc + " (not responding)");
    out += Row(Text(m, "Name"), Text(m, "SecureIP"), Text(m, "TargetIP"), Text(m, "FQDN"), desc);
  }
  Out(out);
  return {};
}

std::string SuggestedName(const std::string& ip, const std::string& hostname) {
  std::string name = hostname;
  if (name.empty()) {
    name = "device-" + ip;
    std::replace(name.begin(), name.end(), '.', '-');
  }
  name = Lower(name);
  for (auto& c : name)
    if (c == ' ' || c == '_') c = '-';
  return name;
}

common::Status Scan(const std::vector<std::string>& args) {
  const VDevDeps d = Deps();
  Out("Scanning network for devices...\n");
  auto r = d.call("Daemon.ScanNetwork", {{"Subnet", args.empty() ? std::string() : args[0]}}, 15s);
  if (!r) return common::Error("scanning network: " + r.error().Message(), r.error().Kind());
  if (auto* ok = rpcclient::Get<bool>(*r, "Success"); ok && !*ok) {
    const std::string err = Text(*r, "Error");
    return common::Error(err.empty() ? "scan failed" : "scan failed: " + err);
  }
  auto devices = DeviceList(*r);
  if (devices.empty()) {
    Out("No devices found.\n");
    return {};
  }
  auto row = [](const std::string& ip, const std::string& name, const std::string& vendor, const std::string& mac) {
    return fmt::format("{:<15}  {:<20}  {:<17}  # {}\n", ip, name, vendor, mac);
  };
  std::string out = fmt::format("Found {} devices on {}:\n\n", devices.size(), Text(*r, "Subnet"));
  out += row("IP", "Name", "\"Vendor\"", "MAC");
  for (const auto& m : devices) {
    const std::string ip = Text(m, "IP");
    std::string vendor = Text(m, "Vendor").substr(0, 15);
    out += row(ip, SuggestedName(ip, Text(m, "Hostname")), "\"" + vendor + "\"", Text(m, "MAC"));
  }
  out += "\nExample: lumarest vdevice add 192.168.8.1 mydevice \"My Device\"\n";
  Out(out);
  return {};
}

common::Status Add(const std::vector<std::string>& args) {
  if (args.empty()) return common::Error("usage: lumarest vdevice add <ip|name> [name] [desc]");
  std::string name;
  if (args.size() > 1) {
    name = Lower(args[1]);
    if (!IsValidHostname(name))
      return common::Error("invalid hostname: must be lowercase alphanumeric with hyphens, max 63 chars");
  }
  const std::string desc = args.size() > 2 ? args[2] : "";
  const VDevDeps d = Deps();
  auto r = d.call("Daemon.VDevAdd", {{"TargetIP", args[0]}, {"Name", name}, {"Description", desc}}, 10s);
  if (!r) return common::Error("adding virtual device: " + r.error().Message(), r.error().Kind());
  const bool updated = Flag(*r, "Updated");
  std::string out = updated ? "Virtual device updated:\n" : "Virtual device created:\n";
  out += "      Name: " + Text(*r, "Name") + "\n";
  out += "  SecureIP: " + Text(*r, "SecureIP") + "\n";
  out += "  TargetIP: " + Text(*r, "TargetIP") + "\n";
  if (!Text(*r, "MAC").empty()) out += "       MAC: " + Text(*r, "MAC") + "\n";
  if (args.size() > 2) out += "Description: " + desc + "\n";
  Out(out);

  const std::string fqdn = Text(*r, "FQDN");
  const std::string createdText = Text(*r, "CreatedAt");
  if (!createdText.empty() && createdText.rfind("000", 0) != 0) {
    auto created = models::json::ParseTime(createdText);
    // Compared without subtracting the reply's time, which may lie anywhere in the clock's range.
    if (created && *created > d.clock->Now() - 60s) {
      bool confirmed = false;
      if (!fqdn.empty()) {
        confirmed = d.waitDNS(fqdn, Text(*r, "SecureIP"), 15s, [&] {
          Err(fmt::format("Waiting for the DNS servers to publish {}...\n", fqdn));
        });
      }
      const auto now = d.clock->Now();
      if (!confirmed && *created > now - 5s) {
        Err("Publishing DNS...\n");
        // A creation time ahead of this clock waits no longer than a fresh one.
        d.clock->SleepUntil(*created < now ? *created + 5s : now + 5s);
      }
    }
  }
  out.clear();
  if (!fqdn.empty()) out += "      FQDN: " + fqdn + "\n";
  if (!Text(*r, "Ports").empty()) out += "     Ports: " + Text(*r, "Ports") + "\n";
  Out(out);
  if (!Text(*r, "Warning").empty()) Err("\nWarning: " + Text(*r, "Warning") + "\n");
  if (!updated) {
    const std::string hint = RouteHint(d);
    if (!hint.empty()) Out("\nFor this device to reach the mesh, add a route on your router:\n" + hint);
  }
  return {};
}

common::Status Remove(const std::vector<std::string>& args) {
  if (args.empty()) return common::Error("usage: lumarest vdevice del <name|ip>");
  const VDevDeps d = Deps();
  auto r = d.call("Daemon.VDevRemove", {{"Name", Lower(args[0])}}, 10s);
  if (!r) return common::Error("removing virtual device: " + r.error().Message(), r.error().Kind());
  Out(fmt::format("Virtual device '{}' removed.\nNAT rules will be removed on next sync.\n"
                  "DNS record will be cleaned up by server.\n",
                  Text(*r, "Name")));
  return {};
}

common::Status Convert(const std::vector<std::string>&) {
  const VDevDeps d = Deps();
  Out("Converting port forwards to virtual devices...\n");
  auto r = d.call("Daemon.VDevConvert", {}, 120s);
  if (!r) return common::Error("converting forwards: " + r.error().Message(), r.error().Kind());
  std::int64_t count = 0;
  if (auto* n = rpcclient::Get<std::int64_t>(*r, "Converted")) count = *n;
  if (auto* f = rpcclient::Get<double>(*r, "Converted")) count = static_cast<std::int64_t>(*f);
  if (count == 0) {
    Out("No forwards to convert.\n");
    return {};
  }
  std::string out = "\n" + Text(*r, "Message") + "\n\n";
  out += fmt::format("{:<12}  {:<15}  {:<15}\n", "Name", "SecureIP", "TargetIP");
  for (const auto& m : DeviceList(*r))
    out += fmt::format("{:<12}  {:<15}  {:<15}\n", Text(m, "Name"), Text(m, "SecureIP"), Text(m, "TargetIP"));
  if (auto* errors = rpcclient::Get<rpcclient::List>(*r, "Errors"); errors && !errors->empty()) {
    out += "\nErrors:\n";
    std::size_t n = 0;
    for (const auto& e : *errors) {
      if (++n > kMaxDevices) break;
      auto* text = e.As<std::string>();
      out += "  - " + (text ? *text : std::string()) + "\n";
    }
  } else if (auto* texts = rpcclient::Get<std::vector<std::string>>(*r, "Errors"); texts && !texts->empty()) {
    out += "\nErrors:\n";
    for (std::size_t i = 0; i < texts->size() && i < kMaxDevices; ++i) out += "  - " + (*texts)[i] + "\n";
  }
  Out(out);
  return {};
}

common::Status Usage(const std::vector<std::string>&) {
  const VDevDeps d = Deps();
  Out("Virtual device commands:\n"
      "\n"
      "  vdevs [search]                       Show virtual devices on all devices\n"
      "  vdev [list]                          List this device's virtual devices\n"
      "  vdev scan [subnet]                   Scan network for devices\n"
      "  vdev add <ip|name> [name] [desc]     Add a device\n"
      "  vdev del <name|ip>                   Remove a device\n"
      "  vdev convert                         Convert port forwards to VDevs\n"
      "\n"
      "Virtual devices reflect LAN devices onto the Lumarest network,\n"
      "giving each device a dedicated SecureIP address.\n"
      "\n"
      "If name is omitted, uses cached scan results (run 'vdev scan' first).\n"
      "MAC address is auto-detected from ARP cache for DHCP tracking.\n"
      "\n"
      "Mesh peers reach virtual devices via SecureIP (no setup needed).\n"
      "For virtual devices to reach the mesh, add a route on your router:\n" +
      RouteHint(d));
  return {};
}

}  // namespace

void SetVDevDeps(VDevDeps deps) {
  std::lock_guard lock(depsMu);
  vdevDeps = std::move(deps);
}

bool IsValidHostname(const std::string& name) {
  static const std::regex rule("^[a-z0-9]([a-z0-9-]*[a-z0-9])?$");
  return !name.empty() && name.size() <= 63 && std::regex_match(name, rule);
}

SubcommandMap BuildVDeviceSubcommands() {
  return {{"add", Add},    {"remove", Remove}, {"rm", Remove},   {"del", Remove},       {"delete", Remove},
          {"list", List},  {"ls", List},       {"scan", Scan},   {"convert", Convert}, {"help", Usage}};
}

common::Result<CommandHandler> FindVDeviceSubcommand(const std::string& typed) {
  const std::string word = Lower(typed);
  const auto& subs = VDeviceSubcommands();
  if (auto it = subs.find(word); it != subs.end()) return it->second;
  std::vector<std::string> matches;
  for (const char* w : {"add", "remove", "delete", "list", "scan", "convert", "help"})
    if (std::string_view(w).rfind(word, 0) == 0) matches.push_back(w);
  if (matches.empty()) return CommandHandler{};
  if (matches.size() > 1) {
    std::string list;
    for (const auto& m : matches) list += (list.empty() ? "" : ", ") + m;
    return common::Error(fmt::format("ambiguous vdevice subcommand '{}': could be {}", typed, list));
  }
  return subs.at(matches.front());
}

common::Status HandleVDevice(const std::vector<std::string>& args) {
  if (args.empty()) return List({});
  auto h = FindVDeviceSubcommand(args[0]);
  if (!h) return h.error();
  if (!*h) return HandleVDevices(args);
  return (*h)(std::vector<std::string>(args.begin() + 1, args.end()));
}

common::Status HandleVDevices(const std::vector<std::string>& args) {
  if (!args.empty()) {
    const auto& subs = VDeviceSubcommands();
    if (auto it = subs.find(Lower(args[0])); it != subs.end())
      return it->second(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return screens::VDevs(args);
}

}  // namespace lumarest::handlers
