#include "testing/proxy-run/run-config.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "intern/models/json-record.h"

namespace lumarest::proxyrun {

using common::Error;
using common::ErrorKind;

const char* const kUsage =
    "usage: lumarest-proxy-run --config FILE\n"
    "       lumarest-proxy-run --listen-port PORT --wg-port PORT [--guid GUID] [--trace]\n"
    "                          [--peer GUID,PUBLIC-KEY,IP:PORT[,cloaked]]...\n"
    "Runs one proxy until SIGTERM; prints one JSON line with each peer's loopback port.\n";

namespace {

Error Bad(const std::string& what) { return Error(what, ErrorKind::kInvalid); }

common::Result<int> Port(const std::string& option, const std::string& text) {
  int v = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 65535) {
    return Bad(option + ": not a port: \"" + text + "\"");
  }
  return v;
}

common::Result<PeerSpec> ParsePeer(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ',')) parts.push_back(part);
  if (parts.size() < 3 || parts.size() > 4) return Bad("--peer: want GUID,PUBLIC-KEY,IP:PORT[,cloaked]");
  PeerSpec p{.guid = parts[0], .publicKey = parts[1], .endpoint = parts[2]};
  if (parts.size() == 4) {
    if (parts[3] != "cloaked" && parts[3] != "plain") return Bad("--peer: last part must be cloaked or plain");
    p.cloaked = parts[3] == "cloaked";
  }
  return p;
}

common::Status Check(const RunConfig& c) {
  // WireGuard's internal port is where every inbound datagram goes: it has to be known up front.
  if (c.wgPort <= 0 || c.wgPort > 65535) return Bad("the WireGuard port is required (1..65535)");
  if (c.listenPort < 0 || c.listenPort > 65535) return Bad("the listen port must be 0..65535");
  for (const auto& p : c.peers) {
    if (p.endpoint.empty()) return Bad("a peer needs an endpoint");
  }
  return {};
}

}  // namespace

common::Result<std::string> ReadTextFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error("cannot read " + path, ErrorKind::kNotExist);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

common::Result<RunConfig> ParseArgs(const std::vector<std::string>& args,
                                    common::Result<std::string> (*readFile)(const std::string& path)) {
  RunConfig c;
  bool fromFile = false, fromOptions = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--trace") {
      c.trace = true;
      continue;
    }
    if (i + 1 >= args.size()) return Bad("unknown or incomplete option: " + a);
    const std::string& v = args[++i];
    if (a == "--config") {
      auto text = readFile(v);
      if (!text) return text.error().Wrap("--config");
      bool trace = c.trace;
      if (auto st = models::json::FromText(*text, c); !st.ok()) return st.error().Wrap("--config " + v);
      c.trace = c.trace || trace;
      fromFile = true;
      continue;
    }
    fromOptions = true;
    if (a == "--listen-port") {
      auto p = Port(a, v);
      if (!p) return p.error();
      c.listenPort = *p;
    } else if (a == "--wg-port") {
      auto p = Port(a, v);
      if (!p) return p.error();
      c.wgPort = *p;
    } else if (a == "--guid") {
      c.guid = v;
    } else if (a == "--peer") {
      auto p = ParsePeer(v);
      if (!p) return p.error();
      c.peers.push_back(*p);
    } else {
      return Bad("unknown option: " + a);
    }
  }
  if (fromFile && fromOptions) return Bad("--config and the other options do not mix");
  if (auto st = Check(c); !st.ok()) return st.error();
  return c;
}

std::string ReportLine(const RunReport& r) { return models::json::ToText(r, -1); }

}  // namespace lumarest::proxyrun
