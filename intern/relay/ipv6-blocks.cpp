#include "intern/relay/ipv6-blocks.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "intern/logging/logging.h"
#include "intern/platform/platform.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/gwroute/gwroute.h"

namespace lumarest::relay {

namespace {

std::mutex ipv6BlockMu;  // guards everything below and serialises SetIPv6Blocks
BlockDeps deps;
std::unique_ptr<platform::BlockFilters> wfpEngine;
std::map<std::string, std::uint64_t> wfpFilters;
std::set<std::string> policyFailed;
bool legacyRuleDone = false;

BlockDeps Deps() {
  BlockDeps d = deps;
  if (!d.Netsh) d.Netsh = wireguard::netsh;
  if (!d.OpenFilters) d.OpenFilters = platform::OpenBlockFilters;
  if (!d.TempDir) d.TempDir = platform::TempDir;
  return d;
}

std::string Trimmed(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace

std::set<std::string> parsePolicyListing(const std::string& output) {
  std::set<std::string> held;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    auto f = Fields(line);
    if (f.size() == 3 && f[1] == kPolicyLabel)
      if (auto c = canonPrefix(f[2]); !c.empty()) held.insert(c);
  }
  return held;
}

namespace {

const std::vector<std::string> kShowPolicies = {"interface", "ipv6", "show", "prefixpolicies", "store=active"};

void AlignPolicies(const BlockDeps& d, const std::vector<std::string>& prefixes) {
  auto shown = d.Netsh(kShowPolicies);
  if (!shown.status.ok()) {
    logging::Warnf("routes", "IPv6 prefix policies: {}: {}", shown.status.Message(), Trimmed(shown.output));
    return;
  }
  const auto held = parsePolicyListing(shown.output);
  std::set<std::string> wanted;
  for (const auto& p : prefixes)
    if (auto c = canonPrefix(p); !c.empty()) wanted.insert(c);
  for (const auto& p : held)
    if (!wanted.count(p)) (void)d.Netsh({"interface", "ipv6", "delete", "prefixpolicy", "prefix=" + p, "store=active"});
  for (const auto& p : wanted) {
    if (held.count(p)) continue;
    auto r = d.Netsh({"interface", "ipv6", "add", "prefixpolicy", "prefix=" + p, "precedence=5",
                      std::string("label=") + kPolicyLabel, "store=active"});
    if (r.status.ok()) {
      policyFailed.erase(p);
    } else if (policyFailed.insert(p).second) {
      logging::Warnf("routes", "IPv6 prefix policy {}: {}: {}", p, r.status.Message(), Trimmed(r.output));
    }
  }
}

common::Result<std::uint64_t> AddBlockFilter(platform::BlockFilters& engine, const std::string& prefix) {
  auto slash = prefix.find('/');
  auto addr = endpoint::ParseAddr(prefix.substr(0, slash == std::string::npos ? 0 : slash));
  auto parsed = endpoint::ParsePrefix(prefix);
  if (slash == std::string::npos || !addr || !parsed) return common::Error(fmt::format("invalid CIDR address: {}", prefix));
  if (!addr->v6 || !parsed->addr.v6) return common::Error(fmt::format("not an IPv6 prefix: {}", prefix));
  auto net = gwroute::ParseNet(prefix);
  const std::string name = platform::kBlockFilterNamePrefix + gwroute::AddrString(*addr) + "/" + std::to_string(parsed->bits);
  return engine.AddBlock(net->addr.bytes, parsed->bits, name);
}

// A folder of our own for the listing netsh writes: made with a fresh random name (creation fails
// when it exists), owner-only, removed with everything in it on every way out.
class PrivateFolder {
 public:
  static common::Result<std::unique_ptr<PrivateFolder>> Make(const std::string& parent) {
    unsigned char r[16];
    if (auto st = platform::RandomBytes(r, sizeof r); !st.ok()) return st.error();
    std::string name = "lumarest-";
    for (unsigned char c : r) name += fmt::format("{:02x}", c);
    std::filesystem::path p = std::filesystem::path(parent) / name;
    std::error_code ec;
    if (!std::filesystem::create_directory(p, ec) || ec)
      return common::Error(fmt::format("private folder {}: {}", p.string(), ec ? ec.message() : "exists"));
    std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    return std::unique_ptr<PrivateFolder>(new PrivateFolder(p));
  }
  ~PrivateFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  explicit PrivateFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

common::Result<std::string> ReadBounded(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return common::Error(fmt::format("read {}: {}", path, ec.message()));
  if (size > kMaxFilterListingBytes) return common::Error(fmt::format("read {}: larger than {} bytes", path, kMaxFilterListingBytes));
  std::ifstream f(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!f.read(text.data(), static_cast<std::streamsize>(size))) return common::Error(fmt::format("read {}: short read", path));
  return text;
}

}  // namespace

// Every "<name>Lumarest Route IPv6 Block <hex and colons>/<digits></name>" in order.
std::vector<std::string> parseFilterListing(const std::string& xml) {
  const std::string open = std::string("<name>") + platform::kBlockFilterNamePrefix;
  std::vector<std::string> out;
  for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
    std::size_t i = at + open.size(), start = i;
    while (i < xml.size() && (std::isxdigit(static_cast<unsigned char>(xml[i])) || xml[i] == ':')) ++i;
    if (i == start || i >= xml.size() || xml[i] != '/') continue;
    std::size_t slash = i++;
    while (i < xml.size() && std::isdigit(static_cast<unsigned char>(xml[i]))) ++i;
    if (i == slash + 1 || xml.compare(i, 7, "</name>") != 0) continue;
    out.push_back(xml.substr(start, i - start));
  }
  return out;
}

std::string canonPrefix(const std::string& text) {
  std::string t = text.find('/') == std::string::npos ? text + "/128" : text;
  auto p = endpoint::ParsePrefix(t);
  if (!p || !p->addr.v6) return {};
  return gwroute::NetString(*p);
}

void SetBlockDepsForTest(BlockDeps d) {
  std::lock_guard lock(ipv6BlockMu);
  deps = std::move(d);
  wfpEngine.reset();
  wfpFilters.clear();
  policyFailed.clear();
  legacyRuleDone = false;
}

common::Status SetIPv6Blocks(const std::vector<std::string>& prefixes) {
  std::lock_guard lock(ipv6BlockMu);
  const BlockDeps d = Deps();
  if (!legacyRuleDone) {
    legacyRuleDone = true;
    (void)d.Netsh({"advfirewall", "firewall", "delete", "rule", std::string("name=") + kLegacyBlockRule});
  }
  AlignPolicies(d, prefixes);
  if (prefixes.empty()) {
    wfpEngine.reset();  // the dynamic session takes its sublayer and filters with it
    wfpFilters.clear();
    return common::Ok();
  }
  if (!wfpEngine) {
    auto e = d.OpenFilters();
    if (!e) return e.error();
    wfpEngine = std::move(*e);
    wfpFilters.clear();
  }
  const std::set<std::string> wanted(prefixes.begin(), prefixes.end());
  for (auto it = wfpFilters.begin(); it != wfpFilters.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    if (auto st = wfpEngine->Delete(it->second); !st.ok())
      logging::Warnf("routes", "IPv6 block {}: {}", it->first, st.Message());
    it = wfpFilters.erase(it);
  }
  for (const auto& p : wanted) {
    if (wfpFilters.count(p)) continue;
    auto id = AddBlockFilter(*wfpEngine, p);
    if (!id) return id.error();
    wfpFilters[p] = *id;
  }
  return common::Ok();
}

common::Result<std::vector<std::string>> ListIPv6Blocks() {
  BlockDeps d;
  {
    std::lock_guard lock(ipv6BlockMu);
    d = Deps();
  }
  auto shown = d.Netsh(kShowPolicies);
  if (!shown.status.ok())
    return common::Error(fmt::format("netsh show prefixpolicies: {}: {}", shown.status.Message(), Trimmed(shown.output)));
  const auto held = parsePolicyListing(shown.output);
  auto folder = PrivateFolder::Make(d.TempDir());
  if (!folder) return folder.error();
  const std::string path = (*folder)->File("lumarest-wfp-filters.xml");
  auto listed = d.Netsh({"wfp", "show", "filters", "file=" + path});
  if (!listed.status.ok())
    return common::Error(fmt::format("netsh wfp show filters: {}: {}", listed.status.Message(), Trimmed(listed.output)));
  auto xml = ReadBounded(path);
  if (!xml) return xml.error();
  std::vector<std::string> out;
  for (const auto& p : parseFilterListing(*xml))
    if (held.count(canonPrefix(p))) out.push_back(p);
  return out;
}

}  // namespace lumarest::relay
