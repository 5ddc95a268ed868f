#include "cmd/lumarest/screens/wg-tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cmd/lumarest/screens/format.h"
#include "intern/client/text.h"

namespace lumarest::screens {

using client::PadLeft;
using client::PadRight;

namespace {

struct PeerView {
  const wireguard::DevicePeer* wg = nullptr;
  models::Peer rec;
  models::PeerState state;
  std::string key;       // base64
  std::string endpoint;  // the driver's endpoint text, before proxy resolution
  std::string loopback;  // "lo:<port>" for a peer behind the local proxy
  std::string loopPort;
  std::string shown;
};

bool Loopback(const std::string& endpoint) { return endpoint.rfind("127.", 0) == 0; }

std::string PortOf(const std::string& endpoint) {
  auto colon = endpoint.rfind(':');
  return colon == std::string::npos ? std::string() : endpoint.substr(colon + 1);
}

std::string HandshakeAge(common::TimePoint t, common::TimePoint now) {
  if (t == common::TimePoint{}) return "-";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() -
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return CompactDuration(std::chrono::seconds(ms <= 0 ? 0 : (ms + 500) / 1000));
}

std::string Allowed(const std::vector<wireguard::IPNet>& nets) {
  std::string out;
  for (const auto& n : nets) out += n.String() + " ";
  return out;
}

std::string TypeLetter(std::string type, const char* other) {
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type == "edgenode") return "e";
  if (type == "client") return "c";
  if (type == "server") return "s";
  if (type == "mobile") return "m";
  return other;
}

PeerView ViewOf(const WGInputs& in, const wireguard::DevicePeer& p, WGForm form) {
  PeerView v;
  v.wg = &p;
  v.key = wireguard::KeyString(p.PublicKey);
  if (auto it = in.byKey.find(v.key); it != in.byKey.end()) v.rec = it->second;
  if (auto it = in.states.find(v.rec.NodeID); it != in.states.end() && !v.rec.NodeID.empty()) v.state = it->second;
  v.endpoint = p.Endpoint ? p.Endpoint->String() : (form == WGForm::kFlags ? "0.0.0.0:0" : "<nil>");
  if (Loopback(v.endpoint)) {
    v.loopPort = PortOf(v.endpoint);
    v.loopback = "lo:" + v.loopPort;
  }
  v.shown = ResolveProxyEndpoint(v.endpoint, in.cloak.endpoints);
  return v;
}

bool Shown(const PeerView& v, const std::vector<std::string>& words) {
  if (words.empty()) return true;
  for (const auto& w : words)
    if (!w.empty() && (v.rec.SecureIP.find(w) != std::string::npos || v.rec.PrivateDNS.find(w) != std::string::npos ||
                       v.endpoint.find(w) != std::string::npos))
      return true;
  return false;
}

void Order(std::vector<PeerView>& peers, WGForm form) {
  auto byName = [](const PeerView& a, const PeerView& b) { return a.rec.PrivateDNS < b.rec.PrivateDNS; };
  if (form == WGForm::kKeys || form == WGForm::kBlocks) {
    if (peers.size() > 1) std::stable_sort(peers.begin() + 1, peers.end(), byName);
    return;
  }
  std::stable_sort(peers.begin(), peers.end(), [&](const PeerView& a, const PeerView& b) {
    const bool ha = a.rec.PrivateDNS.rfind("hub.", 0) == 0, hb = b.rec.PrivateDNS.rfind("hub.", 0) == 0;
    if (ha != hb) return ha;
    return byName(a, b);
  });
}

std::string Heading(WGForm form) {
  std::string h = PadLeft("Name", 36) + "  " + PadRight("SecureIP", 15) + "  " + PadRight("Endpoint", 22) + "  " +
                  PadRight("WireGuard", 9) + " " + PadLeft("LastHS", 7) + " " + PadLeft("Rec", 7) + " " +
                  PadLeft("Sent", 7) + "  ";
  switch (form) {
    case WGForm::kFlags:
      return h + "Ok T R G M C  AllowedIPs\n";
    case WGForm::kFull:
      return h + PadLeft("Via", 6) + "  " + PadRight("PublicKey", 44) + "  AllowedIPs\n";
    case WGForm::kKeys:
      return h + PadLeft("Via", 6) + "  " + PadRight("PublicKey", 44) + "\n";
    default:
      return h + PadLeft("Via", 6) + "\n";
  }
}

std::string Columns(const PeerView& v, const WGInputs& in) {
  return PadLeft(CutBytes(v.rec.PrivateDNS, 36), 36) + "  " + PadRight(v.rec.SecureIP, 15) + "  " +
         PadRight(v.shown, 22) + "  " + PadRight(v.loopback, 9) + " " +
         PadLeft(HandshakeAge(v.wg->LastHandshakeTime, in.now), 7) + " " + PadLeft(CountIEC(v.wg->ReceiveBytes), 7) +
         " " + PadLeft(CountIEC(v.wg->TransmitBytes), 7) + "  ";
}

std::string FlagsOf(const PeerView& v, const WGInputs& in) {
  const auto m = v.state.ConnectMethod;
  const bool connected = m >= models::kStateDirect && m <= models::kStateRHost;
  std::string relay = " ";
  if (v.rec.RelayHost) {
    relay = "r";
    for (const auto& n : v.wg->AllowedIPs)
      if (n.String() == in.cfg.Wireguard.Network) relay = "R";
  }
  static constexpr const char* kModes[] = {"-", "d", "l", "r", "h"};
  std::string cloak = "-";
  if (!v.loopPort.empty()) {
    auto it = in.cloak.cloaked.find(v.loopPort);
    if (it != in.cloak.cloaked.end() && it->second) cloak = "C";
  }
  return PadLeft(connected ? "ok" : "-", 2) + " " + TypeLetter(v.rec.NodeType, " ") + " " + relay + " " +
         (v.rec.NetworkGateway ? "g" : " ") + " " + (connected ? kModes[m] : "-") + " " + cloak + "  ";
}

std::string RenderDevice(const WGInputs& in, const wireguard::Device& dev, WGForm form,
                         const std::vector<std::string>& words) {
  std::vector<PeerView> peers;
  std::vector<std::string> endpoints;
  for (const auto& p : dev.Peers) {
    peers.push_back(ViewOf(in, p, form));
    endpoints.push_back(p.Endpoint ? p.Endpoint->String() : "");
  }
  Order(peers, form);
  const SelfEndpoint self = SelfEndpointAndProxy(in.cloak.proxyPort, dev.ListenPort, endpoints);
  const std::string selfName = CutBytes(in.cfg.Wireguard.PrivateDNS, 36);
  const std::string selfIP = SelfSecureIP(dev.Name, in.cfg);
  std::string out;

  if (form == WGForm::kBlocks) {
    const bool proxied = !self.proxy.empty() && in.cloak.proxyPort > 0;
    out += Bold + "self:" + Reset + " " + Bold + Green + dev.Name + Reset + "\n";
    out += "  " + Bold + "public key:" + Reset + " " + wireguard::KeyString(dev.PublicKey) + "\n";
    out += "  " + Bold + "private ip:" + Reset + " " + selfIP + ":\n";
    out += "  " + Bold + "listening port:" + Reset + " " +
           std::to_string(proxied ? in.cloak.proxyPort : dev.ListenPort) + "\n\n";
    for (const auto& v : peers) {
      if (!Shown(v, words)) continue;
      out += Bold + "peer:" + Reset + " " + Bold + Yellow + v.rec.PrivateDNS + Reset + "\n";
      out += "  " + Bold + "public key:" + Reset + " " + v.key + "\n";
      out += "  " + Bold + "endpoint:" + Reset + " " + v.shown + "\n";
      if (!v.loopback.empty()) out += "  " + Bold + "wireguard:" + Reset + " " + v.endpoint + "\n";
      out += "  " + Bold + "allowed ips:" + Reset + " " + Allowed(v.wg->AllowedIPs) + "\n";
      out += "  " + Bold + "latest handshake:" + Reset + " " + HandshakeAge(v.wg->LastHandshakeTime, in.now) + "\n";
      out += "  " + Bold + "transfer:" + Reset + " " +
             fmt::format("{} B received, {} B sent", v.wg->ReceiveBytes, v.wg->TransmitBytes) + "\n";
      out += "  " + Bold + "persistent keepalive:" + Reset + " every " +
             CompactDuration(v.wg->PersistentKeepaliveInterval) + "\n\n";
    }
    if (!dev.Peers.empty()) out += "\n";
    return out;
  }

  if (form != WGForm::kFlags) out += "\n";
  out += Heading(form);
  if (form == WGForm::kFlags) {
    const auto& s = in.cfg.Wireguard.Self;
    std::string flags = "- - - - - -";
    if (s)
      flags = std::string("-") + " " + TypeLetter(s->NodeType, "-") + " " + (s->RelayHost ? "R" : "-") + " " +
              (s->NetworkGateway ? "G" : "-") + " - " + (s->Cloak ? "C" : "-");
    out += PadLeft(selfName, 36) + "  " + PadRight(selfIP, 15) + "  " + PadRight(self.endpoint, 22) + "  " +
           PadRight(self.proxy, 9) + "  " + PadRight("(this computer)", 24) + PadLeft(flags.substr(0, 1), 2) +
           flags.substr(1) + "  \n";
  } else {
    out += PadLeft(selfName, 36) + "  " + PadRight(selfIP, 15) + "  " + PadRight(self.endpoint, 22) + "  " +
           PadRight(self.proxy, 9) + "  (this computer)\n";
  }
  for (const auto& v : peers) {
    if (!Shown(v, words)) continue;
    out += Columns(v, in);
    switch (form) {
      case WGForm::kFlags:
        out += FlagsOf(v, in) + Allowed(v.wg->AllowedIPs) + "\n";
        break;
      case WGForm::kFull:
        out += PadLeft(models::ConnectionStateLabel(v.state.ConnectMethod), 6) + "  " + PadRight(v.key, 44) + "  " +
               Allowed(v.wg->AllowedIPs) + "\n";
        break;
      case WGForm::kKeys:
        out += PadLeft(models::ConnectionStateLabel(v.state.ConnectMethod), 6) + "  " + PadRight(v.key, 44) + "\n";
        break;
      default:
        out += PadLeft(models::ConnectionStateLabel(v.state.ConnectMethod), 6) + "\n";
    }
  }
  if (!dev.Peers.empty()) out += "\n";
  return out;
}

void Run(WGForm form, const std::string& filter) {
  auto client = wireguard::OpenDeviceClient();
  common::Result<std::vector<wireguard::Device>> devices = common::Error("no device-control client");
  if (client) {
    auto names = client->Devices();
    if (names) {
      std::vector<wireguard::Device> list;
      for (const auto& n : *names) {
        auto d = client->GetDevice(n);
        if (!d) {
          devices = d.error();
          break;
        }
        list.push_back(std::move(*d));
      }
      if (list.size() == names->size()) devices = std::move(list);
    } else {
      devices = names.error();
    }
  }
  if (!devices) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d %s\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, devices.error().Message().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  WGInputs in;
  in.devices = std::move(*devices);
  if (in.devices.empty()) {
    WriteRaw(stdout, "No WireGuard interfaces found\n");
    return;
  }
  in.cfg = GetConfigForDisplay();
  in.byKey = KeyMap(GetCurrentServers(), GetCurrentPeers());
  if (form != WGForm::kBlocks) in.states = GetPeersStateMap();
  in.cloak = GetCloakInfo();
  in.now = common::RealClock()->Now();
  WriteRaw(stdout, RenderWG(in, form, filter));
}

}  // namespace

std::map<std::string, models::Peer> KeyMap(const std::vector<models::Peer>& servers,
                                           const std::vector<models::Peer>& peers) {
  std::map<std::string, models::Peer> m;
  for (const auto& s : servers) m.insert_or_assign(s.PublicKey, s);
  for (const auto& p : peers) m.insert_or_assign(p.PublicKey, p);
  return m;
}

std::string RenderWG(const WGInputs& in, WGForm form, const std::string& filter) {
  if (in.devices.empty()) return "No WireGuard interfaces found\n";
  const auto words = FilterWords(filter, false);
  std::string out;
  for (const auto& d : in.devices) out += RenderDevice(in, d, form, words);
  return out;
}

void StatusWG(const std::string& filter) { Run(WGForm::kStandard, filter); }
void StatusWGF(const std::string& filter) { StatusWGFDirect(filter); }
void StatusWGFDirect(const std::string& filter) { Run(WGForm::kFull, filter); }
void StatusWGK(const std::string& filter) { Run(WGForm::kKeys, filter); }
void StatusWGA(const std::string& filter) { Run(WGForm::kFlags, filter); }
void StatusWG1(const std::string& filter) { Run(WGForm::kBlocks, filter); }

}  // namespace lumarest::screens
