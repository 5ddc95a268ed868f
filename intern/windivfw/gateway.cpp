#include "intern/windivfw/gateway.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "intern/logging/logging.h"

namespace lumarest::windivfw {

namespace {

constexpr const char* kArea = "firewall";
using platform::PacketAddress;
using platform::PacketHandle;
using namespace pkt;

// Rewrites a 32-bit address field of the IPv4 header (12 source, 16 destination), keeping the
// header checksum and, when the transport header is in this packet, the pseudo-header part of
// the TCP or UDP checksum right. Fragments rely on this: no full recomputation can reach them.
void RewriteAddr(std::span<std::uint8_t> p, std::size_t off, std::uint32_t now) {
  const std::uint32_t old = Get32(p, off);
  if (old == now) return;
  Put32(p, off, now);
  Adjust32(p, 10, old, now);
  if (LaterFragment(p)) return;
  if (p[9] == 6 && p.size() >= 38) Adjust32(p, 36, old, now);
  else if (p[9] == 17 && p.size() >= 28 && Get16(p, 26) != 0) Adjust32(p, 26, old, now);
}

// A 16-bit field of the transport header (a port, an echo identifier), with its checksum.
void RewriteWord(std::span<std::uint8_t> p, std::size_t off, std::uint16_t now) {
  const std::uint16_t old = Get16(p, off);
  if (old == now) return;
  Put16(p, off, now);
  if (p[9] == 6 && p.size() >= 38) Adjust16(p, 36, old, now);
  else if (p[9] == 17 && p.size() >= 28 && Get16(p, 26) != 0) Adjust16(p, 26, old, now);
  else if (p[9] == 1 && p.size() >= 24) Adjust16(p, 22, old, now);
}

void IcmpChecksum(std::span<std::uint8_t> p) {
  Put16(p, 22, 0);
  Put16(p, 22, static_cast<std::uint16_t>(~platform::ChecksumFold(platform::ChecksumAdd(p.subspan(20)))));
}

// Log arguments: formatted only when their line is written.
IPv4Text Ip(std::uint32_t a) { return {a}; }

void DefaultVerbose(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::atomic<bool> firstOutbound{false}, firstReturn{false}, firstAccess{false};

void FirstPacket(std::atomic<bool>& seen, const char* what, std::uint32_t src, std::uint32_t dst, std::uint8_t proto) {
  if (seen.load(std::memory_order_relaxed) || seen.exchange(true)) return;
  logging::Debugf(kArea, "{}{} -> {} proto={}", what, Ip(src), Ip(dst), proto);
}

std::mutex processMu;
std::shared_ptr<Gateway> processGateway;

}  // namespace

std::shared_ptr<Gateway> ProcessGateway() {
  std::lock_guard lock(processMu);
  return processGateway;
}

void SetProcessGateway(std::shared_ptr<Gateway> gateway) {
  std::lock_guard lock(processMu);
  processGateway = std::move(gateway);
}

Gateway::Gateway(Config config, Deps deps)
    : config_(std::move(config)),
      deps_(std::move(deps)),
      conn_(config_.StartPort, config_.EndPort, config_.StartICMPID, config_.EndICMPID,
            {config_.WGPort, config_.ProxyPort}) {}

Gateway::~Gateway() { Stop(); }

common::Result<std::unique_ptr<Gateway>> Gateway::New(Config c, Deps deps) {
  using common::Error;
  using common::ErrorKind;
  if (!c.Mode.EnableNAT && !c.Mode.EnableACL)
    return Error("at least one of EnableNAT or EnableACL must be true", ErrorKind::kInvalid);
  if (c.StartPort == 0) c.StartPort = 40000;
  if (c.EndPort == 0) c.EndPort = 49151;
  if (c.StartICMPID == 0) c.StartICMPID = 20000;
  if (c.EndICMPID == 0) c.EndICMPID = 29999;
  if (c.PublicIP.empty()) return Error("public IP required", ErrorKind::kInvalid);
  auto pub = ParseIPv4(c.PublicIP);
  if (!pub) return Error(fmt::format("invalid public IP: {}", c.PublicIP), ErrorKind::kInvalid);
  if (c.PrivateSubnet.empty()) return Error("private subnet required", ErrorKind::kInvalid);
  auto overlay = ParseNetwork(c.PrivateSubnet);
  if (!overlay.net) return Error(fmt::format("invalid private subnet: {}", overlay.error), ErrorKind::kInvalid);
  std::optional<Network> aclSource;
  if (!c.ACLSourceSubnet.empty()) {
    auto n = ParseNetwork(c.ACLSourceSubnet);
    if (!n.net) return Error(fmt::format("invalid ACL source subnet: {}", n.error), ErrorKind::kInvalid);
    aclSource = n.net;
  }
  if (c.StartPort >= c.EndPort) return Error("invalid port range: start must be < end", ErrorKind::kInvalid);
  if (c.StartICMPID >= c.EndICMPID) return Error("invalid ICMP ID range: start must be < end", ErrorKind::kInvalid);
  std::shared_ptr<ACL> acl;
  if (!c.ACLRules.empty()) {
    auto a = ACL::New(c.ACLRules);
    if (!a) return a.error().Wrap("invalid ACL rules");
    acl = std::move(*a);
  }
  if (!deps.open) deps.open = platform::OpenPacketHandle;
  if (!deps.interfaces) deps.interfaces = platform::Adapters;
  if (!deps.clock) deps.clock = common::RealClock();
  if (!deps.verbose) deps.verbose = DefaultVerbose;

  std::unique_ptr<Gateway> g(new Gateway(std::move(c), std::move(deps)));
  g->publicIP_ = *pub;
  g->overlay_ = *overlay.net;
  g->aclSource_ = aclSource;
  g->tables_.rules = acl ? acl->Snapshot() : nullptr;
  g->tables_.acl = std::move(acl);
  g->natEnabled_.store(g->config_.Mode.EnableNAT);
  g->aclEnabled_.store(g->config_.Mode.EnableACL);
  return g;
}

std::string Gateway::ACLFilter() const {
  return fmt::format("ip and inbound and localAddr and ip.SrcAddr >= {} and ip.SrcAddr <= {}", Ip(overlay_.addr),
                     FormatIPv4(overlay_.Broadcast()));
}

std::string Gateway::ForwardFilter() const {
  const std::string n = FormatIPv4(overlay_.addr), b = FormatIPv4(overlay_.Broadcast());
  const std::string term =
      fmt::format("(ip.SrcAddr >= {} and ip.SrcAddr <= {}) or (ip.DstAddr >= {} and ip.DstAddr <= {})", n, b, n, b);
  // The identity ports are left to the host only where they are the host's: on overlay
  // destinations. By port alone they would let overlay traffic to those ports on the LAN pass
  // untranslated and unfiltered.
  if (config_.IDPort == 0) return fmt::format("ip and (tcp or udp or icmp) and ({})", term);
  const std::string udp = config_.TunnelIDPort != 0
                              ? fmt::format("(udp.DstPort == {} or udp.DstPort == {})", config_.IDPort,
                                            config_.TunnelIDPort)
                              : fmt::format("udp.DstPort == {}", config_.IDPort);
  return fmt::format(
      "ip and (tcp or udp or icmp) and ({}) and not ((ip.DstAddr >= {} and ip.DstAddr <= {}) and "
      "((tcp and tcp.DstPort == {}) or (udp and {})))",
      term, n, b, config_.IDPort, udp);
}

std::string Gateway::ReturnFilter(const std::string& vpnIP) const {
  const std::string dst = vpnIP.empty() ? fmt::format("ip.DstAddr == {}", Ip(publicIP_))
                                        : fmt::format("(ip.DstAddr == {} or ip.DstAddr == {})", Ip(publicIP_), vpnIP);
  std::vector<std::uint16_t> excluded;
  for (auto port : {config_.WGPort, config_.ProxyPort})
    if (port != 0 && std::find(excluded.begin(), excluded.end(), port) == excluded.end()) excluded.push_back(port);
  std::string udp = fmt::format("udp.DstPort >= {} and udp.DstPort <= {}", config_.StartPort, config_.EndPort);
  for (auto port : excluded) udp += fmt::format(" and udp.DstPort != {}", port);
  return fmt::format(
      "ip and (tcp or udp or icmp) and inbound and {} and ((tcp.DstPort >= {} and tcp.DstPort <= {}) or ({}) or icmp)",
      dst, config_.StartPort, config_.EndPort, udp);
}

common::Status Gateway::Start() {
  std::lock_guard lock(runMu_);
  if (running_) return common::Error("gateway already running", common::ErrorKind::kExists);
  if (loops_.size() || aclHandle_) return common::Error("gateway was stopped", common::ErrorKind::kClosed);

  const std::string aclFilter = ACLFilter();
  logging::Debugf(kArea, "ACL filter: {}", aclFilter);
  auto acl = deps_.open({aclFilter, platform::PacketLayer::kNetwork, -800});
  if (!acl) return acl.error().Wrap("failed to open ACL handle");

  // Interface facts, read once.
  auto list = deps_.interfaces();
  std::optional<platform::Adapter> vpn, phys;
  std::string vpnIP;
  if (list) {
    for (const auto& a : *list) {
      for (const auto& addr : a.addresses) {
        if (addr.ip.size() != 4) continue;
        const std::uint32_t ip = std::uint32_t(addr.ip[0]) << 24 | std::uint32_t(addr.ip[1]) << 16 |
                                 std::uint32_t(addr.ip[2]) << 8 | addr.ip[3];
        if (!vpn && overlay_.Contains(ip)) {
          vpn = a;
          vpnIP = FormatIPv4(ip);
          vpnIP_ = ip;
        }
        if (!phys && ip == publicIP_) phys = a;
      }
    }
  }
  auto closeACL = [&] { (*acl)->Close(); };
  if (!list) {
    closeACL();
    return list.error().Wrap("failed to find VPN interface");
  }
  if (!vpn) {
    closeACL();
    return common::Error(
        fmt::format("failed to find VPN interface: no interface found with IP in subnet {}", overlay_.String()),
        common::ErrorKind::kNotExist);
  }
  if (!phys) {
    closeACL();
    return common::Error(fmt::format("failed to find physical interface: no interface found with IP {}", Ip(publicIP_)),
                         common::ErrorKind::kNotExist);
  }
  vpnIfIdx_ = static_cast<std::uint32_t>(vpn->index);
  physIfIdx_ = static_cast<std::uint32_t>(phys->index);
  vpnIPText_ = vpnIP;
  logging::Debugf(kArea, "NAT interfaces: VPN={}, Physical={}", vpnIfIdx_, physIfIdx_);

  const std::string fwdFilter = ForwardFilter();
  logging::Debugf(kArea, "NAT outbound filter: {}", fwdFilter);
  auto in = deps_.open({fwdFilter, platform::PacketLayer::kNetworkForward, 0});
  if (!in) {
    closeACL();
    return in.error().Wrap("failed to open NAT outbound handle");
  }
  const std::string retFilter = ReturnFilter(vpnIP);
  logging::Debugf(kArea, "NAT return filter: {}", retFilter);
  auto out = deps_.open({retFilter, platform::PacketLayer::kNetwork, -1000});
  if (!out) {
    (*in)->Close();
    closeACL();
    return out.error().Wrap("failed to open NAT return handle");
  }
  aclHandle_ = std::move(*acl);
  natInHandle_ = std::move(*in);
  natOutHandle_ = std::move(*out);
  running_ = true;
  loops_.emplace_back([this] { RunLoop(Loop::kOutbound, natInHandle_.get()); });
  loops_.emplace_back([this] { RunLoop(Loop::kReturn, natOutHandle_.get()); });
  loops_.emplace_back([this] { RunLoop(Loop::kAccess, aclHandle_.get()); });
  cleanup_ = std::jthread([this](std::stop_token st) { CleanupLoop(st); });
  SyncHairpin(false);
  return common::Ok();
}

void Gateway::Stop() {
  std::lock_guard lock(runMu_);
  if (!running_) return;
  stopping_.store(true);
  for (auto* h : {aclHandle_.get(), natInHandle_.get(), natOutHandle_.get()}) h->Shutdown();
  for (auto& t : loops_) t.join();
  cleanup_.request_stop();
  if (cleanup_.joinable()) cleanup_.join();
  StopHairpin();
  for (auto& t : hpClosers_) t.join();
  hpClosers_.clear();
  for (auto* h : {aclHandle_.get(), natInHandle_.get(), natOutHandle_.get()}) h->Close();
  running_ = false;
}

bool Gateway::Running() const {
  std::lock_guard lock(runMu_);
  return running_;
}

void Gateway::SetInterfacesForTest(std::uint32_t vpnIfIdx, std::uint32_t physIfIdx, const std::string& vpnIP) {
  vpnIfIdx_ = vpnIfIdx;
  physIfIdx_ = physIfIdx;
  vpnIPText_ = vpnIP;
  vpnIP_ = ParseIPv4(vpnIP).value_or(0);
}

void Gateway::SetMode(bool nat, bool acl) {
  const bool was = aclEnabled_.exchange(acl);
  natEnabled_.store(nat);
  // Nothing leaves the overlay until the allowed sources are pushed.
  if (acl && !was) Publish([](Tables& t) { t.allowed = std::make_shared<const std::unordered_set<std::uint32_t>>(); });
  logging::Debugf(kArea, "WinDivert mode set (NAT={}, ACL={})", nat, acl);
}

common::Status Gateway::UpdateACL(const std::optional<std::vector<ACLRule>>& rules) {
  std::lock_guard lock(aclMu_);
  auto existing = Published().acl;
  if (!rules) {
    if (existing) {
      (void)existing->UpdateRules({});
      Publish([&](Tables& t) { t.rules = existing->Snapshot(); });
      logging::Debug(kArea, "ACL rules cleared");
    }
    return common::Ok();
  }
  if (existing) {
    if (auto s = existing->UpdateRules(*rules); !s) return s.Wrap("failed to update ACL rules");
    Publish([&](Tables& t) { t.rules = existing->Snapshot(); });
    logging::Debugf(kArea, "ACL updated with {} rules", rules->size());
    return common::Ok();
  }
  auto a = ACL::New(*rules);
  if (!a) return a.error().Wrap("failed to create ACL");
  std::shared_ptr<ACL> created = std::move(*a);
  Publish([&](Tables& t) {
    t.rules = created->Snapshot();
    t.acl = created;
  });
  logging::Debugf(kArea, "ACL created with {} rules", rules->size());
  return common::Ok();
}

void Gateway::UpdateNetworkACL(const std::optional<std::vector<std::string>>& allowed) {
  if (!allowed) {
    Publish([](Tables& t) { t.allowed = nullptr; });
    logging::Debug(kArea, "Network ACL cleared");
    return;
  }
  auto set = std::make_shared<std::unordered_set<std::uint32_t>>();
  // A text that is no dotted IPv4 address can never equal a packet's source.
  for (const auto& t : *allowed)
    if (auto ip = ParseIPv4(t)) set->insert(*ip);
  Publish([&](Tables& t) { t.allowed = std::move(set); });
  logging::Debugf(kArea, "Network ACL updated with {} IPs", allowed->size());
}

void Gateway::SetVDevTable(std::shared_ptr<const VDevTable> table) {
  Publish([&](Tables& t) { t.vdev = std::move(table); });
}

void Gateway::UpdateVDev(const std::vector<VDevEntry>& entries) {
  // A new table, published whole: a packet sees the old table or the new one, never a mix.
  auto table = std::make_shared<VDevTable>();
  for (const auto& e : entries) {
    auto secure = ParseIPv4(e.SecureIP), target = ParseIPv4(e.TargetIP);
    if (!secure || !target) {
      logging::Debugf(kArea, "VDev NAT: skipping {} -> {} (not IPv4)", e.SecureIP, e.TargetIP);
      continue;
    }
    table->secureToTarget[*secure] = *target;
    table->targets.insert(*target);
    logging::Debugf(kArea, "VDev NAT: {} -> {}", e.SecureIP, e.TargetIP);
  }
  logging::Debugf(kArea, "VDev table updated: {} devices", entries.size());
  SetVDevTable(std::move(table));
  std::lock_guard lock(runMu_);
  if (running_) SyncHairpin(false);
}

std::string Gateway::HairpinFilter(const std::string& vpnIP, const std::vector<std::string>& secureIPs) {
  std::string terms;
  for (const auto& ip : secureIPs) {
    if (!terms.empty()) terms += " or ";
    terms += "ip.DstAddr == " + ip;
  }
  return fmt::format("outbound and ip and (tcp or udp or icmp) and ip.SrcAddr == {} and ({})", vpnIP, terms);
}

void Gateway::SyncHairpin(bool retry) {
  std::vector<std::string> secure;
  if (auto vd = Published().vdev)
    for (const auto& [s, t] : vd->secureToTarget) secure.push_back(FormatIPv4(s));
  std::sort(secure.begin(), secure.end());
  std::string key;
  for (const auto& s : secure) key += (key.empty() ? "" : ",") + s;
  if (key == hpKey_ && !retry) return;
  StopHairpin();
  hpKey_ = key;
  hpFailedAt_.reset();
  if (key.empty() || vpnIP_ == 0) return;
  const std::string filter = HairpinFilter(vpnIPText_, secure);
  auto h = deps_.open({filter, platform::PacketLayer::kNetwork, 0});
  if (!h) {
    logging::Warnf(kArea, "vdev hairpin: {} (this host cannot reach its own vdevs by SecureIP)", h.error().Message());
    hpFailedAt_ = deps_.clock->Now();
    return;
  }
  auto run = std::make_shared<HairpinRun>();
  run->handle = std::move(*h);
  run->loop = std::thread([this, run] {
    std::vector<std::uint8_t> buf(kPacketBuffer);
    PacketAddress addr;
    int failures = 0;
    for (;;) {
      auto n = run->handle->Recv(buf, addr);
      if (!n) {
        if (run->stop.load()) break;
        if (++failures > 16) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      failures = 0;
      Hairpin(std::span(buf.data(), *n), addr, *run->handle);
    }
    std::lock_guard lock(run->mu);
    run->done = true;
    run->cv.notify_all();
  });
  hp_ = std::move(run);
  logging::Debugf(kArea, "vdev hairpin filter: {}", filter);
}

void Gateway::StopHairpin() {
  auto run = std::move(hp_);
  hp_.reset();
  if (!run) return;
  run->stop.store(true);
  run->handle->Shutdown();
  run->handle->Cancel();
  bool ended;
  {
    std::unique_lock lock(run->mu);
    ended = run->cv.wait_for(lock, deps_.hairpinStopWait, [&] { return run->done; });
  }
  if (ended) {
    run->loop.join();
    run->handle->Close();
    return;
  }
  logging::Warn(kArea, "vdev hairpin: the old handle did not stop in 2 s; closing it when it does");
  hpClosers_.emplace_back([run] {
    run->loop.join();
    run->handle->Close();
  });
}

void Gateway::RetryHairpin() {
  // Stop holds the lock while it joins this thread: never wait for it here.
  std::unique_lock lock(runMu_, std::try_to_lock);
  if (!lock || !running_ || stopping_.load() || hp_ || !hpFailedAt_) return;
  if (deps_.clock->Now() - *hpFailedAt_ < kHairpinRetry) return;
  SyncHairpin(true);
}

void Gateway::Hairpin(std::span<std::uint8_t> p, PacketAddress& addr, PacketHandle& h) {
  hpIfIdx_.store(addr.IfIdx(), std::memory_order_relaxed);
  const std::size_t before = p.size() >= 20 ? Get32(p, 16) : 0;
  if (!HairpinOut(p)) return;
  h.CalcChecksums(p, addr);
  // Only a translated packet is steered out of the physical interface; any other keeps the
  // record it was caught with.
  if (p.size() >= 20 && Get32(p, 16) != before) {
    addr.SetIfIdx(physIfIdx_);
    addr.SetSubIfIdx(0);
  }
  (void)h.Send(p, addr);
}

bool Gateway::HairpinOut(std::span<std::uint8_t> p) {
  if (p.size() < 20 || !natEnabled_.load(std::memory_order_relaxed)) return true;
  if (p[0] != 0x45) return true;
  const Tables& tables = Current(Loop::kHairpin);
  const VDevTable* vd = tables.vdev.get();
  const std::uint32_t src = Get32(p, 12), secure = Get32(p, 16);
  if (!vd) return true;
  auto it = vd->secureToTarget.find(secure);
  if (it == vd->secureToTarget.end()) return true;
  const std::uint32_t target = it->second;
  RewriteAddr(p, 16, target);
  logging::Tracef(kArea, "VDev hairpin: {} -> {} (DNAT {})", Ip(src), Ip(secure), Ip(target));
  return NatRewrite(p, src, p[9], target, secure);
}

void Gateway::HairpinIfIdx(PacketAddress& addr, std::uint32_t dst) const {
  if (dst == 0 || dst != vpnIP_) return;
  const std::uint32_t idx = hpIfIdx_.load(std::memory_order_relaxed);
  addr.SetIfIdx(idx != 0 ? idx : vpnIfIdx_);
  addr.SetSubIfIdx(0);
}

bool Gateway::InterfacesChanged() const {
  auto list = deps_.interfaces();
  if (!list) return false;  // nothing known better than what Start found
  std::optional<std::pair<std::uint32_t, std::uint32_t>> vpn;
  std::optional<std::uint32_t> phys;
  for (const auto& a : *list)
    for (const auto& addr : a.addresses) {
      if (addr.ip.size() != 4) continue;
      const std::uint32_t ip = std::uint32_t(addr.ip[0]) << 24 | std::uint32_t(addr.ip[1]) << 16 |
                               std::uint32_t(addr.ip[2]) << 8 | addr.ip[3];
      if (!vpn && overlay_.Contains(ip)) vpn = std::pair{static_cast<std::uint32_t>(a.index), ip};
      if (!phys && ip == publicIP_) phys = static_cast<std::uint32_t>(a.index);
    }
  if (!vpn || !phys) return true;
  return vpn->first != vpnIfIdx_ || vpn->second != vpnIP_ || *phys != physIfIdx_;
}

Gateway::Tables Gateway::Published() const {
  std::lock_guard lock(tablesMu_);
  return tables_;
}

void Gateway::Publish(const std::function<void(Tables&)>& change) {
  std::lock_guard lock(tablesMu_);
  change(tables_);
  tablesVersion_.fetch_add(1, std::memory_order_release);
}

const Gateway::Tables& Gateway::Current(Loop loop) {
  LoopTables& mine = loopTables_[static_cast<std::size_t>(loop)];
  const std::uint64_t v = tablesVersion_.load(std::memory_order_acquire);
  if (v != mine.version) {
    std::lock_guard lock(tablesMu_);
    mine.t = tables_;
    mine.version = tablesVersion_.load(std::memory_order_relaxed);
  }
  return mine.t;
}

std::map<std::string, std::int64_t> Gateway::GetNATStats() const {
  const ConnStats s = conn_.Stats();
  auto vd = Published().vdev;
  return {{"tcp_entries", s.tcp},   {"udp_entries", s.udp},   {"icmp_entries", s.icmp},
          {"total_entries", s.total}, {"snat_entries", s.snat}, {"dnat_entries", s.dnat},
          {"vdev_mappings", vd ? std::int64_t(vd->secureToTarget.size()) : 0}};
}

NATEntries Gateway::GetNATEntries() const {
  NATEntries out;
  const auto now = deps_.clock->Now();
  for (const auto& e : conn_.Entries()) {
    NATFlow f;
    f.natPort = e.NATPort;
    f.origSrcIP = FormatIPv4(e.LocalIP);
    f.origSrcPort = e.LocalPort;
    f.ageSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - e.LastSeen).count();
    f.vdev = e.HasDNAT && e.OrigDstIP != 0;
    if (f.vdev) f.origDstIP = FormatIPv4(e.OrigDstIP);
    if (e.Protocol == 6 || e.Protocol == 17) {
      f.protocol = e.Protocol == 6 ? "TCP" : "UDP";
      out.tcpUdp.push_back(std::move(f));
    } else if (e.Protocol == 1) {
      out.icmp.push_back(std::move(f));
    }
  }
  if (auto vd = Published().vdev)
    for (const auto& [secure, target] : vd->secureToTarget) out.vdev.emplace_back(FormatIPv4(secure), FormatIPv4(target));
  return out;
}

void Gateway::CleanupStaleEntries() {
  const auto now = deps_.clock->Now();
  conn_.Cleanup(now);
  {
    std::lock_guard lock(warnMu_);
    std::erase_if(passthroughWarned_, [&](const auto& kv) { return now - kv.second >= kCleanupInterval; });
  }
  {
    std::lock_guard lock(rejectMu_);
    std::erase_if(rejectBuckets_, [&](const auto& kv) { return now - kv.second.last >= kCleanupInterval; });
  }
  const ConnStats s = conn_.Stats();
  if (s.total > 0)
    logging::Tracef(kArea, "ConnTrack stats: {} total ({} TCP, {} UDP, {} ICMP), {} SNAT, {} DNAT", s.total, s.tcp,
                    s.udp, s.icmp, s.snat, s.dnat);
}

void Gateway::CleanupLoop(std::stop_token stop) {
  while (deps_.clock->SleepFor(kCleanupInterval, stop)) {
    CleanupStaleEntries();
    RetryHairpin();
  }
}

void Gateway::Print(const std::string& line) const { deps_.verbose(line + "\n"); }

void Gateway::RunLoop(Loop loop, PacketHandle* handle) {
  // Large enough for coalesced packets, which a smaller buffer would cut.
  std::vector<std::uint8_t> buf(kPacketBuffer);
  PacketAddress addr;
  const char* what = loop == Loop::kOutbound ? "NAT outbound" : loop == Loop::kReturn ? "NAT return" : "ACL";
  int failures = 0;
  while (!stopping_.load()) {
    auto n = handle->Recv(buf, addr);
    if (!n) {
      if (stopping_.load()) break;
      if (VerboseOn()) Print(fmt::format("{} recv error: {}", what, n.error().Message()));
      // A handle that fails at once every time must not spin a core.
      if (++failures > 16) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    failures = 0;
    HandlePacket(loop, std::span(buf.data(), *n), addr, *handle);
  }
}

void Gateway::HandlePacket(Loop loop, std::span<std::uint8_t> p, PacketAddress& addr, PacketHandle& h) {
  switch (loop) {
    case Loop::kOutbound: return Outbound(p, addr, h);
    case Loop::kReturn: return Return(p, addr, h);
    case Loop::kAccess: return Access(p, addr, h);
    case Loop::kHairpin: return Hairpin(p, addr, h);
  }
}

void Gateway::Pass(std::span<std::uint8_t> p, const PacketAddress& addr, PacketHandle& h) { (void)h.Send(p, addr); }

namespace {
// The rewrites keep right checksums right as they go; only a packet that came without right ones
// (left to the network card) or a fragment needs them computed over again.
bool ChecksumsKept(std::span<const std::uint8_t> p, const PacketAddress& addr) {
  if (!addr.IPChecksumValid() || MoreFragments(p) || LaterFragment(p)) return false;
  switch (p[9]) {
    case 6: return addr.TCPChecksumValid();
    case 17: return addr.UDPChecksumValid();
    case 1: return true;  // the gateway computes the ICMP checksum itself
    default: return false;
  }
}
}  // namespace

void Gateway::Inject(std::span<std::uint8_t> p, PacketAddress& addr, PacketHandle& h) {
  if (!ChecksumsKept(p, addr)) h.CalcChecksums(p, addr);
  (void)h.Send(p, addr);
}

void Gateway::Outbound(std::span<std::uint8_t> p, PacketAddress& addr, PacketHandle& h) {
  if (p.size() < 20) return;
  const bool nat = natEnabled_.load(std::memory_order_relaxed);
  const bool acl = aclEnabled_.load(std::memory_order_relaxed);
  if (!nat && !acl) return Pass(p, addr, h);
  // Only plain 20-byte headers are translated: no option byte is ever taken for a port.
  if (p[0] != 0x45) return;
  const std::uint32_t src = Get32(p, 12);
  std::uint32_t dst = Get32(p, 16);
  const std::uint8_t proto = p[9];
  FirstPacket(firstOutbound, "NAT outbound: first packet ", src, dst, proto);

  const Tables& tables = Current(Loop::kOutbound);
  const VDevTable* vd = tables.vdev.get();
  std::uint32_t secure = 0;
  if (nat && vd) {
    if (auto it = vd->secureToTarget.find(dst); it != vd->secureToTarget.end()) {
      secure = dst;
      dst = it->second;
      RewriteAddr(p, 16, dst);
    }
  }
  const bool inSrc = overlay_.Contains(src), inDst = overlay_.Contains(dst);
  // The allowed sources count whenever access control is on, with translation on or off.
  if (acl && inSrc && !inDst && src != vpnIP_ && !(vd && vd->secureToTarget.count(src))) {
    const auto* allowed = tables.allowed.get();
    if (allowed && !allowed->count(src)) {
      logging::Tracef(kArea, "FORWARD ACL drop: {} -> {} proto={}", Ip(src), Ip(dst), proto);
      return;
    }
  }
  if (!nat) return Pass(p, addr, h);
  if (inDst && !inSrc && vd && vd->targets.count(src) && vpnIP_ != 0) {
    logging::Tracef(kArea, "VDev outbound: {} -> {} (SNAT to {})", Ip(src), Ip(dst), vpnIPText_);
    return OutboundVdev(p, addr, h, src, proto, dst);
  }
  if (secure == 0 && inSrc && !inDst && vd && vd->targets.count(dst)) {
    const auto now = deps_.clock->CoarseNow();
    const std::uint64_t flow = (std::uint64_t(src) << 32 | dst) ^ (std::uint64_t(proto) << 56);
    bool warn = false;
    {
      std::lock_guard lock(warnMu_);
      auto [it, fresh] = passthroughWarned_.try_emplace(flow, now);
      if (fresh || now - it->second >= kCleanupInterval) {
        it->second = now;
        warn = passthroughWarned_.size() <= 4096;
      }
    }
    if (warn)
      logging::Warnf(kArea,
                     "VDev return passthrough fired (origDstIP=nil, src={}, dst={}, proto={}) — investigate before "
                     "deleting",
                     Ip(src), Ip(dst), proto);
    return Pass(p, addr, h);
  }
  if (inDst) {
    logging::Tracef(kArea, "NAT passthrough VPN-VPN: {} -> {}", Ip(src), Ip(dst));
    return Pass(p, addr, h);
  }
  logging::Tracef(kArea, "NAT out: {} -> {} proto={}", Ip(src), Ip(dst), proto);
  if (NatRewrite(p, src, proto, dst, secure)) Inject(p, addr, h);
}

void Gateway::OutboundVdev(std::span<std::uint8_t> p, PacketAddress& addr, PacketHandle& h, std::uint32_t src,
                           std::uint8_t proto, std::uint32_t dst) {
  // Fragments carry no ports to translate; a device's fragmented traffic into the overlay is dropped.
  if (LaterFragment(p) || MoreFragments(p)) return;
  const auto now = deps_.clock->CoarseNow();
  switch (proto) {
    case 1: {
      if (p.size() < 28 || (p[20] != 8 && p[20] != 13)) return;
      const std::uint16_t id = Get16(p, 24);
      const std::uint16_t natID = conn_.AllocateICMPIDWithDst(src, id, 0, 0, now);
      if (natID == 0) return;
      logging::Tracef(kArea, "VDev OUT ICMP {} (id={}) -> {} | SNAT {} (id={})", Ip(src), id, Ip(dst), vpnIPText_,
                      natID);
      RewriteAddr(p, 12, vpnIP_);
      RewriteWord(p, 24, natID);
      IcmpChecksum(p);
      break;
    }
    case 6:
    case 17: {
      if (p.size() < (proto == 6 ? 40u : 28u)) return;
      const std::uint16_t sport = Get16(p, 20);
      // The peer is remembered so that a TCP reply is taken only from it.
      const std::uint16_t port = conn_.AllocatePort(proto, src, sport, 0, dst, now);
      if (port == 0) return;
      logging::Tracef(kArea, "VDev OUT {} {}:{} -> {} | SNAT {}:{}", proto == 6 ? "TCP" : "UDP", Ip(src), sport,
                      Ip(dst), vpnIPText_, port);
      RewriteAddr(p, 12, vpnIP_);
      RewriteWord(p, 20, port);
      break;
    }
    default:
      return;
  }
  Inject(p, addr, h);
}

bool Gateway::NatRewrite(std::span<std::uint8_t> p, std::uint32_t src, std::uint8_t proto, std::uint32_t dst,
                         std::uint32_t secure) {
  const auto now = deps_.clock->CoarseNow();
  const std::uint16_t ipID = Get16(p, 4);
  if (LaterFragment(p)) {
    auto a = conn_.FragmentAddresses(true, src, dst, proto, ipID, now);
    if (!a) return false;
    RewriteAddr(p, 12, a->first);
    return true;
  }
  const bool firstOfMany = MoreFragments(p);
  switch (proto) {
    case 6:
    case 17: {
      if (p.size() < (proto == 6 ? 40u : 28u)) return false;
      const std::uint16_t sport = Get16(p, 20);
      const std::uint16_t port = conn_.AllocatePort(proto, src, sport, secure, dst, now);
      if (port == 0) return false;
      if (VerboseOn())
        Print(fmt::format("[OUT {}] {}:{} -> {}:{} | NAT {}:{}", proto == 6 ? "TCP" : "UDP", Ip(src), sport, Ip(dst),
                          Get16(p, 22), Ip(publicIP_), port));
      RewriteAddr(p, 12, publicIP_);
      RewriteWord(p, 20, port);
      break;
    }
    case 1: {
      if (p.size() < 28 || (p[20] != 8 && p[20] != 13)) return false;
      const std::uint16_t id = Get16(p, 24);
      const std::uint16_t natID = conn_.AllocateICMPIDWithDst(src, id, dst, secure, now);
      if (natID == 0) return false;
      if (VerboseOn())
        Print(fmt::format("[OUT ICMP] Echo {} (id={}) -> {} | NAT {} (id={})", Ip(src), id, Ip(dst), Ip(publicIP_),
                          natID));
      RewriteAddr(p, 12, publicIP_);
      RewriteWord(p, 24, natID);
      if (!firstOfMany) IcmpChecksum(p);
      break;
    }
    default:
      return false;
  }
  if (firstOfMany) conn_.NoteFragment(true, src, dst, proto, ipID, publicIP_, dst, now);
  return true;
}

void Gateway::Return(std::span<std::uint8_t> p, PacketAddress& addr, PacketHandle& h) {
  if (p.size() < 20) return;
  if (!natEnabled_.load(std::memory_order_relaxed)) return Pass(p, addr, h);
  if (p[0] != 0x45) return;
  const std::uint32_t src = Get32(p, 12), dst = Get32(p, 16);
  const std::uint8_t proto = p[9];
  FirstPacket(firstReturn, "NAT return: first packet ", src, dst, proto);
  logging::Tracef(kArea, "NAT in: {} -> {} proto={}", Ip(src), Ip(dst), proto);
  const auto now = deps_.clock->CoarseNow();
  const std::uint16_t ipID = Get16(p, 4);

  if (LaterFragment(p)) {
    auto a = conn_.FragmentAddresses(false, src, dst, proto, ipID, now);
    if (!a) return;
    RewriteAddr(p, 16, a->second);
    RewriteAddr(p, 12, a->first);
    return Inject(p, addr, h);
  }
  const bool firstOfMany = MoreFragments(p);
  if (proto == 1) {
    if (p.size() < 28) return Pass(p, addr, h);
    const std::uint8_t type = p[20];
    if (type == 0 || type == 14) {
      auto inner = conn_.LookupByICMPID(Get16(p, 24));
      if (!inner) return Pass(p, addr, h);
      if (VerboseOn())
        Print(fmt::format("[IN  ICMP] Reply {} (id={}) -> {} | UNNAT {} (id={})", Ip(src), Get16(p, 24), Ip(dst),
                          Ip(inner->first), inner->second));
      RewriteAddr(p, 16, inner->first);
      RewriteWord(p, 24, inner->second);
      if (auto d = conn_.LookupByDNAT(1, src, 0, inner->first, inner->second, now); d && d->hasDNAT && d->origDstIP)
        RewriteAddr(p, 12, d->origDstIP);
      if (!firstOfMany) IcmpChecksum(p);
      HairpinIfIdx(addr, inner->first);
      return Inject(p, addr, h);
    }
    if (type == 3 || type == 11 || type == 12) {
      if (ICMPErrorReturn(p, src, dst)) return Inject(p, addr, h);
      return Pass(p, addr, h);
    }
    return Pass(p, addr, h);
  }
  if (proto != 6 && proto != 17) return;
  if (p.size() < (proto == 6 ? 40u : 28u)) return;
  Translation t;
  switch (conn_.LookupByNATPort(proto, Get16(p, 22), src, now, t)) {
    case ConnTrack::Lookup::kNone:
      return Pass(p, addr, h);  // the host's own
    case ConnTrack::Lookup::kForeign:
      logging::Tracef(kArea, "NAT in: {} is no peer of the flow on port {}", Ip(src), Get16(p, 22));
      return;
    case ConnTrack::Lookup::kFound:
      break;
  }
  if (VerboseOn())
    Print(fmt::format("[IN  {}] {}:{} -> {}:{} | UNNAT {}:{}", proto == 6 ? "TCP" : "UDP", Ip(src), Get16(p, 20),
                      Ip(dst), Get16(p, 22), Ip(t.localIP), t.localPort));
  RewriteAddr(p, 16, t.localIP);
  RewriteWord(p, 22, t.localPort);
  const std::uint32_t newSrc = t.hasDNAT && t.origDstIP ? t.origDstIP : src;
  RewriteAddr(p, 12, newSrc);
  if (firstOfMany) conn_.NoteFragment(false, src, dst, proto, ipID, newSrc, t.localIP, now);
  HairpinIfIdx(addr, t.localIP);
  Inject(p, addr, h);
}

bool Gateway::ICMPErrorReturn(std::span<std::uint8_t> p, std::uint32_t src, std::uint32_t) {
  if (p.size() < 56 || MoreFragments(p) || LaterFragment(p)) return false;
  // The quoted header must be a plain one for the offsets below to be its fields.
  if (p[28] != 0x45 || Get32(p, 40) != publicIP_) return false;
  const auto now = deps_.clock->CoarseNow();
  const std::uint8_t innerProto = p[37];
  const std::uint32_t innerDst = Get32(p, 44);
  std::uint32_t inner = 0, secure = 0;
  std::uint16_t value = 0;
  if (innerProto == 1) {
    if (p[48] != 8 && p[48] != 13) return false;
    auto id = conn_.LookupByICMPID(Get16(p, 52));
    if (!id) return false;
    inner = id->first;
    value = id->second;
    if (auto d = conn_.LookupByDNAT(1, innerDst, 0, inner, value, now); d && d->hasDNAT) secure = d->origDstIP;
  } else if (innerProto == 6 || innerProto == 17) {
    Translation t;
    // For TCP the quoted destination must be one the flow sent to, like a reply's source.
    if (conn_.LookupByNATPort(innerProto, Get16(p, 48), innerDst, now, t) != ConnTrack::Lookup::kFound) return false;
    inner = t.localIP;
    value = t.localPort;
    if (t.hasDNAT) secure = t.origDstIP;
  } else {
    return false;
  }
  if (VerboseOn()) Print(fmt::format("[IN  ICMP] Error from {} | UNNAT to {}", Ip(src), Ip(inner)));
  RewriteAddr(p, 16, inner);
  // The quoted header keeps a right checksum too; its transport checksum is left as it is.
  const std::uint32_t oldInnerSrc = Get32(p, 40);
  Put32(p, 40, inner);
  Adjust32(p, 38, oldInnerSrc, inner);
  if (secure) {
    Put32(p, 44, secure);
    Adjust32(p, 38, innerDst, secure);
  }
  Put16(p, innerProto == 1 ? 52 : 48, value);
  IcmpChecksum(p);
  return true;
}

void Gateway::Access(std::span<std::uint8_t> p, PacketAddress& addr, PacketHandle& h) {
  if (p.size() < 20 || !aclEnabled_.load(std::memory_order_relaxed)) return Pass(p, addr, h);
  const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  if ((p[0] >> 4) != 4 || ihl < 20 || ihl > p.size()) return;  // no IPv4 header to judge
  const std::uint32_t src = Get32(p, 12), dst = Get32(p, 16);
  const std::uint8_t proto = p[9];
  if (overlay_.Contains(src) || (aclSource_ && aclSource_->Contains(src)))
    FirstPacket(firstAccess, "ACL: first VPN INPUT packet ", src, dst, proto);
  const bool later = LaterFragment(p);
  std::uint16_t port = 0;
  if ((proto == 6 || proto == 17) && !later && p.size() >= ihl + 4) port = Get16(p, ihl + 2);
  if (config_.AllowPing && proto == 1 && !later && p.size() >= ihl + 2 && p[ihl] == 8 && p[ihl + 1] == 0)
    return Pass(p, addr, h);
  const Tables& tables = Current(Loop::kAccess);
  if (!tables.acl) return Pass(p, addr, h);
  const ACL::Decision d = ACL::Decide(tables.rules, true, src, dst, proto, port);
  if (logging::TraceOn(kArea))
    logging::Tracef(kArea, "ACL {} [{}]: {} -> {}:{} {}", d.ActionText(), d.Name(), Ip(src), Ip(dst), port,
                    ProtocolWord(proto));
  switch (d.action) {
    case ACLAction::kAllow: return Pass(p, addr, h);
    case ACLAction::kDrop: return;
    case ACLAction::kReject: return SendRejection(p, addr, proto, h);
  }
}

bool Gateway::RejectAllowed(std::uint32_t src) {
  const auto now = deps_.clock->CoarseNow();
  std::lock_guard lock(rejectMu_);
  auto it = rejectBuckets_.find(src);
  if (it == rejectBuckets_.end()) {
    if (rejectBuckets_.size() >= kRejectSources) return false;
    it = rejectBuckets_.emplace(src, Bucket{double(kRejectBurst), now}).first;
  }
  Bucket& b = it->second;
  const double elapsed = std::chrono::duration<double>(now - b.last).count();
  if (elapsed > 0) b.tokens = std::min<double>(kRejectBurst, b.tokens + elapsed * kRejectPerSecond);
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void Gateway::SendRejection(std::span<const std::uint8_t> p, const PacketAddress& addr, std::uint8_t proto,
                            PacketHandle& h) {
  const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  if (LaterFragment(p)) return;  // no header to answer
  std::size_t total = Get16(p, 2);
  if (total < ihl || total > p.size()) total = p.size();
  if (proto == 6) {
    if (total < ihl + 20 || (p[ihl + 13] & 0x04)) return;  // never answer a reset
  } else if (proto == 1) {
    const std::uint8_t type = total >= ihl + 8 ? p[ihl] : 0;
    // Never an error about an error: two denying hosts would bounce them for ever.
    if (total < ihl + 8 || type == 3 || type == 4 || type == 5 || type == 11 || type == 12) return;
  } else if (proto == 17) {
    if (total < ihl + 8) return;
  } else {
    return;
  }
  const std::uint32_t src = Get32(p, 12), dst = Get32(p, 16);
  if (!RejectAllowed(src)) return;

  std::array<std::uint8_t, 128> buf{};
  std::size_t len = 0;
  buf[0] = 0x45;
  Put16(buf, 6, 0x4000);
  buf[8] = 64;
  Put32(buf, 12, dst);
  Put32(buf, 16, src);
  if (proto == 6) {
    len = 40;
    buf[9] = 6;
    const std::size_t t = ihl;
    Put16(buf, 20, Get16(p, t + 2));
    Put16(buf, 22, Get16(p, t));
    const std::uint8_t flags = p[t + 13];
    const std::size_t dataOff = std::size_t(p[t + 12] >> 4) * 4;
    const std::size_t payload = total > t + dataOff ? total - t - dataOff : 0;
    if (flags & 0x10) {
      // An acknowledging segment is answered with its own acknowledgment as our sequence.
      Put32(buf, 24, Get32(p, t + 8));
      buf[33] = 0x04;
    } else {
      const std::uint32_t seglen = static_cast<std::uint32_t>(payload) + ((flags & 0x02) ? 1 : 0) + ((flags & 0x01) ? 1 : 0);
      Put32(buf, 28, Get32(p, t + 4) + seglen);
      buf[33] = 0x14;
    }
    buf[32] = 0x50;
    if (VerboseOn())
      Print(fmt::format("[ACL] Sending TCP RST: {}:{} -> {}:{}", Ip(dst), Get16(buf, 20), Ip(src), Get16(buf, 22)));
  } else {
    const std::size_t quote = ihl + 8;
    len = 28 + quote;
    buf[9] = 1;
    buf[20] = 3;
    buf[21] = proto == 1 ? 13 : 3;
    std::copy(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(quote), buf.begin() + 28);
  }
  Put16(buf, 2, static_cast<std::uint16_t>(len));
  // Back to the overlay peer: out through the VPN interface.
  PacketAddress a = addr;
  a.SetOutbound(true);
  a.SetIfIdx(vpnIfIdx_);
  a.SetSubIfIdx(0);
  std::span<std::uint8_t> out(buf.data(), len);
  h.CalcChecksums(out, a);
  (void)h.Send(out, a);
}

}  // namespace lumarest::windivfw
