#include "intern/wireguard/uapi.h"

#include <limits>

#include <fmt/format.h>

#include <charconv>

namespace lumarest::wireguard {

namespace {

using common::Error;
using common::ErrorKind;

std::string Hex(const Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (auto b : k) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

bool FromHex(std::string_view s, Key& out) {
  if (s.size() != 64) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

template <typename T>
bool Number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool IsZero(const Key& k) {
  for (auto b : k)
    if (b) return false;
  return true;
}

}  // namespace

common::Result<std::string> EncodeSetRequest(const DeviceChange& change) {
  auto invalid = [](const std::string& what) { return Error("invalid device change: " + what, ErrorKind::kInvalid); };
  if (change.ListenPort && (*change.ListenPort < 0 || *change.ListenPort > 65535))
    return invalid(fmt::format("listen port {}", *change.ListenPort));
  std::string out = "set=1\n";
  if (change.PrivateKey) out += "private_key=" + Hex(*change.PrivateKey) + "\n";
  if (change.ListenPort) out += fmt::format("listen_port={}\n", *change.ListenPort);
  if (change.ReplacePeers) out += "replace_peers=true\n";
  for (const auto& p : change.Peers) {
    if (IsZero(p.PublicKey)) return invalid("peer without a public key");
    // update_only must follow public_key directly: it undoes a creation made by that line.
    out += "public_key=" + Hex(p.PublicKey) + "\n";
    if (p.Remove) {
      out += "remove=true\n";
      continue;
    }
    if (p.UpdateOnly) out += "update_only=true\n";
    if (p.Endpoint) {
      if (p.Endpoint->port == 0) return invalid("endpoint without a port");
      out += "endpoint=" + p.Endpoint->String() + "\n";
    }
    if (p.PersistentKeepalive) {
      auto s = p.PersistentKeepalive->count();
      if (s < 0 || s > 65535) return invalid(fmt::format("keepalive {}", s));
      out += fmt::format("persistent_keepalive_interval={}\n", s);
    }
    if (p.ReplaceAllowedIPs) out += "replace_allowed_ips=true\n";
    for (const auto& n : p.AllowedIPs) {
      if (n.prefix < 0 || n.prefix > (n.addr.v4 ? 32 : 128)) return invalid("allowed network " + n.String());
      out += "allowed_ip=" + n.String() + "\n";
    }
  }
  out += "\n";
  return out;
}

constexpr std::int64_t kMaxHandshakeSec = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;

common::Result<Device> ParseGetResponse(std::string_view text, bool withPeers) {
  Device d;
  DevicePeer* peer = nullptr;
  std::int64_t hsSec = 0, hsNsec = 0;
  auto finishPeer = [&] {
    if (peer && (hsSec || hsNsec))
      peer->LastHandshakeTime = common::TimePoint(std::chrono::duration_cast<common::TimePoint::duration>(
          std::chrono::seconds(hsSec) + std::chrono::nanoseconds(hsNsec)));
    hsSec = hsNsec = 0;
  };
  auto bad = [](std::string_view line) {
    return Error(fmt::format("malformed device answer: {}", line), ErrorKind::kInvalid);
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return bad(line);
    auto key = line.substr(0, eq), val = line.substr(eq + 1);
    if (!withPeers && key == "public_key") {
      // The device's own fields come first; what follows are peers, up to the errno line.
      auto at = text.rfind("errno=");
      if (at == std::string_view::npos || (at > 0 && text[at - 1] != '\n'))
        return Error("device answer ended without errno", ErrorKind::kClosed);
      text.remove_prefix(at);
      continue;
    }
    if (key == "errno") {
      int e = 0;
      if (!Number(val, e)) return bad(line);
      if (e != 0) return Error(fmt::format("device answered errno={}", e));
      finishPeer();
      return d;
    }
    if (key == "private_key") {
      if (!FromHex(val, d.PrivateKey)) return bad(line);
      if (!IsZero(d.PrivateKey)) d.PublicKey = crypto::X25519Base(d.PrivateKey);
    } else if (key == "listen_port") {
      if (!Number(val, d.ListenPort)) return bad(line);
    } else if (key == "public_key") {
      finishPeer();
      d.Peers.emplace_back();
      peer = &d.Peers.back();
      if (!FromHex(val, peer->PublicKey)) return bad(line);
    } else if (!peer) {
      continue;  // fwmark and whatever else a newer device reports about itself
    } else if (key == "preshared_key") {
      if (!FromHex(val, peer->PresharedKey)) return bad(line);
    } else if (key == "protocol_version") {
      if (!Number(val, peer->ProtocolVersion)) return bad(line);
    } else if (key == "endpoint") {
      auto ep = UdpEndpoint::Parse(val);
      if (!ep) return bad(line);
      peer->Endpoint = *ep;
    } else if (key == "last_handshake_time_sec") {
      // Past this the time has no nanosecond form; no real handshake is that far off.
      if (!Number(val, hsSec) || hsSec < 0 || hsSec > kMaxHandshakeSec) return bad(line);
    } else if (key == "last_handshake_time_nsec") {
      if (!Number(val, hsNsec) || hsNsec < 0 || hsNsec >= 1000000000) return bad(line);
    } else if (key == "tx_bytes") {
      if (!Number(val, peer->TransmitBytes)) return bad(line);
    } else if (key == "rx_bytes") {
      if (!Number(val, peer->ReceiveBytes)) return bad(line);
    } else if (key == "persistent_keepalive_interval") {
      int s = 0;
      if (!Number(val, s)) return bad(line);
      peer->PersistentKeepaliveInterval = std::chrono::seconds(s);
    } else if (key == "allowed_ip") {
      auto n = IPNet::ParseCIDR(val);
      if (!n) return bad(line);
      peer->AllowedIPs.push_back(*n);
    }
  }
  return Error("device answer ended without errno", ErrorKind::kClosed);
}

common::Result<bool> AnswerReader::Take(std::string_view bytes) {
  total_ += bytes.size();
  if (total_ > maxBytes_)
    return Error(fmt::format("device answer larger than {} bytes", maxBytes_), ErrorKind::kInvalid);
  if (dropping_) {
    rest_.append(bytes);
  } else {
    out_.append(bytes);
    // Only the bytes not yet searched are searched (less the length of a key, which a read can
    // split): the whole answer again after every read made a large device quadratic.
    const std::size_t from = searched_ > 10 ? searched_ - 10 : 0;
    searched_ = out_.size();
    auto lineStart = [&](std::string_view key) {
      for (auto p = out_.find(key, from); p != std::string::npos; p = out_.find(key, p + 1))
        if (p == 0 || out_[p - 1] == '\n') return p;
      return std::string::npos;
    };
    if (errnoAt_ == std::string::npos) errnoAt_ = lineStart("errno=");
    const auto peers = dropPeers_ ? lineStart("public_key=") : std::string::npos;
    if (peers == std::string::npos || peers > errnoAt_) {
      return errnoAt_ != std::string::npos && out_.find("\n\n", errnoAt_) != std::string::npos;
    }
    // From the newline before it, which an "errno=" line right after needs.
    rest_.assign(out_, peers == 0 ? 0 : peers - 1, std::string::npos);
    out_.resize(peers);
    dropping_ = true;
  }
  if (auto at = rest_.find("\nerrno="); at != std::string::npos) {
    if (auto end = rest_.find("\n\n", at + 1); end != std::string::npos) {
      out_.append(rest_, at + 1, end + 2 - (at + 1));
      rest_.clear();
      return true;
    }
    rest_.erase(0, at);
  } else if (rest_.size() > 6) {
    rest_.erase(0, rest_.size() - 6);  // a "\nerrno=" split by the next read
  }
  return false;
}

common::Status ParseSetResponse(std::string_view text) {
  auto pos = text.find("errno=");
  if (pos == std::string_view::npos) return Error("device answer ended without errno", ErrorKind::kClosed);
  auto rest = text.substr(pos + 6);
  rest = rest.substr(0, rest.find('\n'));
  int e = 0;
  if (!Number(rest, e)) return Error(fmt::format("malformed device answer: errno={}", rest), ErrorKind::kInvalid);
  if (e != 0) return Error(fmt::format("device refused the change: errno={}", e));
  return common::Ok();
}

}  // namespace lumarest::wireguard
