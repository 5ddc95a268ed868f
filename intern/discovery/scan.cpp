#include "intern/discovery/scan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "intern/common/task.h"
#include "intern/logging/logging.h"

namespace lumarest::discovery {
namespace {

constexpr std::string_view kArea = "discovery";

struct WaitState {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t finished = 0;
  bool cut = false;  // time limit reached or the caller stopped
};

// Runs job(i) for i in [0, n), at most `parallel` at once, until all are done, `limit` passes on the
// clock or `outer` is stopped. The workers are stopped and joined before it returns, so nothing
// outlives the call. True when every job ran to its end in time.
bool RunLimited(common::Clock& clock, std::size_t n, std::size_t parallel, std::optional<common::Duration> limit,
                std::stop_token outer, const std::function<void(std::size_t, std::stop_token)>& job) {
  if (n == 0) return true;
  auto st = std::make_shared<WaitState>();
  std::atomic<std::size_t> next{0};
  std::size_t workers = 0;
  auto cut = [st] {
    std::lock_guard lock(st->mu);
    st->cut = true;
    st->cv.notify_all();
  };
  // The limit runs from before the first job starts, not from when the workers happen to be up.
  std::optional<common::Clock::TimerId> timer;
  if (limit) timer = clock.AfterFunc(*limit, cut);
  common::TaskGroup group;
  for (std::size_t w = 0; w < std::min(n, parallel); ++w) {
    const bool started = group.Start("discovery", [&, st](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const std::size_t i = next.fetch_add(1);
        if (i >= n) break;
        job(i, stop);
      }
      std::lock_guard lock(st->mu);
      ++st->finished;
      st->cv.notify_all();
    });
    if (started) ++workers;
  }
  bool allDone = false;
  {
    std::stop_callback onStop(outer, cut);
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->finished == workers || st->cut; });
    allDone = st->finished == workers && next.load() >= n;
  }
  if (timer) clock.Cancel(*timer);
  group.Stop();
  return allDone;
}

std::size_t CountLines(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

bool GroupMac(std::string_view mac) {
  if (mac.size() < 2) return false;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < 17; ++i) {
    if (i % 3 == 2 ? (mac[i] != ':' && mac[i] != '-') : hex(mac[i]) < 0) return false;
  }
  return (hex(mac[1]) & 1) != 0;
}

}  // namespace

std::string Subnet::Text() const { return FormatIPv4(network) + "/" + std::to_string(prefix); }

common::Result<Subnet> ParseSubnet(std::string_view text) {
  const common::Error bad("invalid CIDR address: " + std::string(text.substr(0, 64)), common::ErrorKind::kInvalid);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad;
  const auto ip = ParseIPv4(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  if (!ip || bits.empty() || bits.size() > 2 || (bits.size() == 2 && bits[0] == '0') ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return bad;
  Subnet s;
  s.prefix = std::stoi(std::string(bits));
  if (s.prefix > 32) return bad;
  s.network = *ip & s.Mask();
  return s;
}

std::vector<std::string> ExpandCIDR(const Subnet& subnet) {
  std::vector<std::string> out;
  const std::uint64_t last = subnet.Broadcast();
  for (std::uint64_t ip = subnet.network; ip <= last && out.size() < kSweepMax; ++ip) {
    if (ip == subnet.network || ip == last) continue;
    out.push_back(FormatIPv4(static_cast<std::uint32_t>(ip)));
  }
  return out;
}

bool NotADevice(std::uint32_t ip, std::string_view mac, const Subnet& subnet) {
  if (ip == subnet.network || ip == subnet.Broadcast()) return true;
  return GroupMac(mac);
}

bool CompareIPs(std::string_view a, std::string_view b) {
  const auto x = ParseIPv4(a), y = ParseIPv4(b);
  if (x && y) return *x < *y;
  return a < b;
}

namespace {
std::optional<Subnet> OwnSubnet(const platform::AdapterAddress& addr) {
  if (addr.ip.size() != 4 || addr.prefix < 0 || addr.prefix > 32) return std::nullopt;
  Subnet own;
  own.prefix = addr.prefix;
  own.network = ((std::uint32_t{addr.ip[0]} << 24) | (std::uint32_t{addr.ip[1]} << 16) |
                 (std::uint32_t{addr.ip[2]} << 8) | addr.ip[3]) &
                own.Mask();
  return own;
}
}  // namespace

bool OnHostLAN(std::uint32_t ip, const std::vector<platform::Adapter>& adapters) {
  for (const auto& a : adapters) {
    if (!a.up || a.loopback) continue;
    for (const auto& addr : a.addresses)
      if (auto own = OwnSubnet(addr); own && own->prefix > 0 && own->Contains(ip)) return true;
  }
  return false;
}

common::Status CheckHostNetwork(std::string_view subnet, const std::vector<platform::Adapter>& adapters) {
  if (subnet.empty()) return common::Ok();
  auto want = ParseSubnet(subnet);
  if (!want.ok()) return common::Error("invalid network: " + want.error().Message(), common::ErrorKind::kInvalid);
  for (const auto& a : adapters)
    for (const auto& addr : a.addresses)
      if (OwnSubnet(addr) == *want) return common::Ok();
  return common::Error("network " + want->Text() + " is not a network of this computer", common::ErrorKind::kDenied);
}

common::Result<ScanResult> Scanner::ScanLAN(const std::string& requested) {
  std::string text = requested;
  if (text.empty()) {
    const auto [net, bits] = env_.defaultNetwork();
    if (net.empty()) return common::Error("could not determine local network");
    text = net + "/" + bits;
  }
  logging::Infof(kArea, "Scanning network {} (12s timeout)", text);
  auto subnet = ParseSubnet(text);
  if (!subnet.ok()) return common::Error("invalid network: " + subnet.error().Message(), common::ErrorKind::kInvalid);

  std::mutex onvifMu;
  std::vector<std::string> onvifHosts;
  const bool inTime = RunLimited(*env_.clock, 2, 2, kScanLimit, {}, [&](std::size_t i, std::stop_token stop) {
    if (i == 1) return PingSweep(*subnet, stop);
    auto found = env_.discoverOnvif(stop);
    if (!found.ok()) return logging::Debugf(kArea, "ONVIF discovery error: {}", found.error().Message());
    std::lock_guard lock(onvifMu);
    onvifHosts.insert(onvifHosts.end(), found->begin(), found->end());
    logging::Debugf(kArea, "ONVIF found {} cameras", found->size());
  });
  if (!inTime) logging::Debug(kArea, "Scan timeout reached (continuing with partial results)");

  if (auto st = env_.arpCacheUpdate(); !st.ok()) logging::Debugf(kArea, "ARP cache update error: {}", st.Message());
  std::vector<std::string> onvif;
  {
    std::lock_guard lock(onvifMu);
    onvif = onvifHosts;
  }
  ScanResult result{BuildDeviceList(onvif, *subnet), text};
  logging::Infof(kArea, "Found {} devices on {}", result.Devices.size(), text);
  return result;
}

void Scanner::PingSweep(const Subnet& subnet, std::stop_token stop) {
  const auto addresses = ExpandCIDR(subnet);
  logging::Debugf(kArea, "Ping sweeping {} addresses", addresses.size());
  RunLimited(*env_.clock, addresses.size(), kSweepParallel, std::nullopt, stop,
             [&](std::size_t i, std::stop_token s) { env_.tcpPing(addresses[i], s); });
}

std::vector<ArpEntry> Scanner::ReadARPCache() {
  auto out = env_.runArp();
  if (!out.ok()) {
    logging::Debugf(kArea, "arp -a command failed: {}", out.error().Message());
    return {};
  }
  logging::Tracef(kArea, "arp -a returned {} bytes", out->size());
  auto rows = ParseArpOutput(*out);
  if (!rows.ok()) {
    logging::Debugf(kArea, "arp -a output not read: {}", rows.error().Message());
    return {};
  }
  logging::Debugf(kArea, "arp -a parsed {} entries from {} lines", rows->size(), CountLines(*out));
  return std::move(*rows);
}

std::vector<DiscoveredDevice> Scanner::BuildDeviceList(const std::vector<std::string>& onvif, const Subnet& subnet) {
  const std::string myIP = env_.defaultIP();
  const auto rows = ReadARPCache();
  logging::Debugf(kArea, "ARP cache has {} entries, filtering to {} (myIP={})", rows.size(), subnet.Text(), myIP);
  std::set<std::string> seen;
  std::vector<DiscoveredDevice> devices;
  for (const auto& row : rows) {
    if (!seen.insert(row.ip).second) continue;  // the first row of an address decides
    if (row.ip == myIP || row.mac.empty() || row.mac == "00:00:00:00:00:00") continue;
    const auto ip = ParseIPv4(row.ip);
    if (!ip || !subnet.Contains(*ip) || NotADevice(*ip, row.mac, subnet)) continue;
    DiscoveredDevice d;
    d.IP = row.ip;
    d.MAC = row.mac;
    d.Vendor = env_.lookupVendor(row.mac);
    d.IsOnvif = std::find(onvif.begin(), onvif.end(), row.ip) != onvif.end();
    devices.push_back(std::move(d));
  }
  if (!devices.empty()) {
    logging::Debugf(kArea, "Resolving hostnames for {} devices", devices.size());
    std::vector<std::string> ips;
    for (const auto& d : devices) ips.push_back(d.IP);
    const auto names = ResolveHostnames(ips);
    for (auto& d : devices)
      if (auto it = names.find(d.IP); it != names.end()) d.Hostname = it->second;
    logging::Debugf(kArea, "Resolved {} hostnames", names.size());
  }
  std::stable_sort(devices.begin(), devices.end(),
                   [](const DiscoveredDevice& a, const DiscoveredDevice& b) { return CompareIPs(a.IP, b.IP); });
  return devices;
}

std::map<std::string, std::string> Scanner::ResolveHostnames(const std::vector<std::string>& ips) {
  std::mutex mu;
  std::map<std::string, std::string> names;
  const auto deadline = env_.clock->Now() + kNameLimit;
  const bool inTime =
      RunLimited(*env_.clock, ips.size(), kNameParallel, kNameLimit, {}, [&](std::size_t i, std::stop_token stop) {
        std::string name = ResolveHostname(ips[i], stop, deadline);
        std::lock_guard lock(mu);
        // Answers after the limit are dropped.
        if (!name.empty() && !stop.stop_requested()) names[ips[i]] = std::move(name);
      });
  if (!inTime) logging::Debug(kArea, "Hostname resolution timeout");
  std::lock_guard lock(mu);
  return names;
}

std::string Scanner::ResolveHostname(const std::string& ip, std::stop_token stop,
                                     std::optional<common::TimePoint> deadline) {
  const auto left = deadline ? *deadline - env_.clock->Now() : common::Duration(kNameLimit);
  const auto limit = std::min(common::Duration(kReverseDNSLimit), left);
  if (limit <= common::Duration::zero() || stop.stop_requested()) return {};
  if (auto names = env_.reverseLookup(ip, limit, stop); names.ok() && !names->empty()) {
    if (auto name = ReverseDNSHostname(names->front()); !name.empty()) {
      logging::Debugf(kArea, "Reverse DNS resolved {} -> {}", ip, name);
      return name;
    }
  }
  if (stop.stop_requested()) return {};
  const auto nbstat = BuildNetBIOSRequest();
  if (auto answer = env_.exchange(ip, kNetBIOSPort, nbstat, stop); answer.ok()) {
    if (auto name = ParseNetBIOSResponse(*answer); name.ok() && !name->empty()) {
      logging::Debugf(kArea, "NetBIOS resolved {} -> {}", ip, *name);
      return *name;
    }
  }
  if (stop.stop_requested() || !ParseIPv4(ip)) return {};
  auto query = BuildMDNSQuery(BuildReverseName(ip));
  if (!query.ok()) return {};
  if (auto answer = env_.exchange(ip, kMDNSPort, *query, stop); answer.ok() && answer->size() >= 12) {
    if (auto raw = ParseMDNSResponse(*answer); raw.ok()) {
      if (auto name = MDNSHostname(*raw); !name.empty()) {
        logging::Debugf(kArea, "mDNS resolved {} -> {}", ip, name);
        return name;
      }
    }
  }
  return {};
}

}  // namespace lumarest::discovery
