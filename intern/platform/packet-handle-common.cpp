#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <vector>

#include "intern/platform/packet-handle.h"

namespace lumarest::platform {

namespace {

std::uint16_t Load16(std::span<const std::uint8_t> p, std::size_t off) {
  return static_cast<std::uint16_t>(p[off] << 8 | p[off + 1]);
}
void Store16(std::span<std::uint8_t> p, std::size_t off, std::uint16_t v) {
  p[off] = static_cast<std::uint8_t>(v >> 8);
  p[off + 1] = static_cast<std::uint8_t>(v);
}

// Header length of a well-formed IPv4 packet, or 0.
std::size_t Ipv4HeaderLength(std::span<const std::uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return 0;
  std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > p.size()) return 0;
  return ihl;
}

bool IsFragment(std::span<const std::uint8_t> p) { return (Load16(p, 6) & 0x3fff) != 0; }
bool IsLaterFragment(std::span<const std::uint8_t> p) { return (Load16(p, 6) & 0x1fff) != 0; }

// The whole datagram: bounded by the total length field where that is sane, else the packet.
std::span<const std::uint8_t> Datagram(std::span<const std::uint8_t> p, std::size_t ihl) {
  std::size_t total = Load16(p, 2);
  if (total < ihl || total > p.size()) total = p.size();
  return p.first(total);
}

std::uint32_t PseudoHeader(std::span<const std::uint8_t> p, std::uint8_t proto, std::size_t len) {
  std::uint32_t sum = ChecksumAdd(p.subspan(12, 8));
  return sum + proto + static_cast<std::uint32_t>(len);
}

}  // namespace

std::uint32_t ChecksumAdd(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  std::uint64_t s = sum;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) s += std::uint32_t(bytes[i]) << 8 | bytes[i + 1];
  if (i < bytes.size()) s += std::uint32_t(bytes[i]) << 8;
  while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
  return static_cast<std::uint32_t>(s);
}

std::uint16_t ChecksumFold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

void CalcChecksumsPortable(std::span<std::uint8_t> packet) {
  const std::size_t ihl = Ipv4HeaderLength(packet);
  if (ihl == 0) return;
  Store16(packet, 10, 0);
  Store16(packet, 10, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(packet.first(ihl)))));
  if (IsFragment(packet)) return;
  auto whole = Datagram(packet, ihl);
  std::span<std::uint8_t> seg = packet.subspan(ihl, whole.size() - ihl);
  const std::uint8_t proto = packet[9];
  if (proto == 6 && seg.size() >= 20) {
    Store16(seg, 16, 0);
    Store16(seg, 16, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(seg, PseudoHeader(packet, 6, seg.size())))));
  } else if (proto == 17 && seg.size() >= 8) {
    Store16(seg, 6, 0);
    std::uint16_t c = static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(seg, PseudoHeader(packet, 17, seg.size()))));
    Store16(seg, 6, c == 0 ? 0xffff : c);
  } else if (proto == 1 && seg.size() >= 4) {
    Store16(seg, 2, 0);
    Store16(seg, 2, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(seg))));
  }
}

bool ChecksumsValid(std::span<const std::uint8_t> packet) {
  const std::size_t ihl = Ipv4HeaderLength(packet);
  if (ihl == 0) return false;
  if (ChecksumFold(ChecksumAdd(packet.first(ihl))) != 0xffff) return false;
  if (IsFragment(packet)) return true;
  auto seg = Datagram(packet, ihl).subspan(ihl);
  switch (packet[9]) {
    case 6:
      return seg.size() >= 20 && ChecksumFold(ChecksumAdd(seg, PseudoHeader(packet, 6, seg.size()))) == 0xffff;
    case 17:
      return seg.size() >= 8 && (Load16(seg, 6) == 0 ||
                                 ChecksumFold(ChecksumAdd(seg, PseudoHeader(packet, 17, seg.size()))) == 0xffff);
    case 1:
      return seg.size() >= 4 && ChecksumFold(ChecksumAdd(seg)) == 0xffff;
    default:
      return true;
  }
}

// ---- filter ----

struct PacketFilter::Node {
  enum Kind { kAnd, kOr, kNot, kWord, kCompare } kind = kWord;
  std::shared_ptr<const Node> a, b;
  enum Word { kIp, kTcp, kTcpSyn, kTcpAck, kUdp, kIcmp, kInbound, kOutbound, kLocalAddr, kTrue, kFalse } word = kTrue;
  enum Field { kSrcAddr, kDstAddr, kTcpSrc, kTcpDst, kUdpSrc, kUdpDst } field = kSrcAddr;
  enum Op { kEq, kNe, kLt, kLe, kGt, kGe } op = kEq;
  std::uint64_t value = 0;
};

namespace {

using Node = PacketFilter::Node;
using NodeP = std::shared_ptr<const Node>;

constexpr std::size_t kMaxFilterBytes = 4096;
constexpr int kMaxFilterDepth = 32;

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  common::Result<NodeP> Parse() {
    auto n = Or(0);
    if (!n) return n;
    Skip();
    if (i_ != t_.size()) return Fail("unexpected text");
    return n;
  }

 private:
  common::Error Fail(std::string_view why) const {
    return common::Error(fmt::format("invalid filter at {}: {}", i_, why), common::ErrorKind::kInvalid);
  }
  void Skip() {
    while (i_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[i_]))) ++i_;
  }
  // A keyword only when not followed by more of a name.
  bool Keyword(std::string_view w) {
    Skip();
    if (t_.substr(i_, w.size()) != w) return false;
    std::size_t e = i_ + w.size();
    if (e < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[e])) || t_[e] == '.' || t_[e] == '_')) return false;
    i_ = e;
    return true;
  }
  bool Symbol(std::string_view s) {
    Skip();
    if (t_.substr(i_, s.size()) != s) return false;
    i_ += s.size();
    return true;
  }
  static NodeP Binary(Node::Kind k, NodeP a, NodeP b) {
    auto n = std::make_shared<Node>();
    n->kind = k;
    n->a = std::move(a);
    n->b = std::move(b);
    return n;
  }

  common::Result<NodeP> Or(int depth) {
    auto left = And(depth);
    if (!left) return left;
    NodeP n = *left;
    while (Keyword("or") || Symbol("||")) {
      auto right = And(depth);
      if (!right) return right;
      n = Binary(Node::kOr, n, *right);
    }
    return n;
  }
  common::Result<NodeP> And(int depth) {
    auto left = Unary(depth);
    if (!left) return left;
    NodeP n = *left;
    while (Keyword("and") || Symbol("&&")) {
      auto right = Unary(depth);
      if (!right) return right;
      n = Binary(Node::kAnd, n, *right);
    }
    return n;
  }
  common::Result<NodeP> Unary(int depth) {
    if (depth > kMaxFilterDepth) return Fail("nested too deeply");
    Skip();
    if (Keyword("not") || (i_ < t_.size() && t_[i_] == '!' && t_.substr(i_, 2) != "!=" && Symbol("!"))) {
      auto inner = Unary(depth + 1);
      if (!inner) return inner;
      return Binary(Node::kNot, *inner, nullptr);
    }
    if (Symbol("(")) {
      auto inner = Or(depth + 1);
      if (!inner) return inner;
      if (!Symbol(")")) return Fail("missing )");
      return inner;
    }
    return Atom();
  }
  common::Result<NodeP> Atom() {
    static constexpr std::pair<std::string_view, Node::Field> kFields[] = {
        {"ip.SrcAddr", Node::kSrcAddr},  {"ip.DstAddr", Node::kDstAddr}, {"tcp.SrcPort", Node::kTcpSrc},
        {"tcp.DstPort", Node::kTcpDst}, {"udp.SrcPort", Node::kUdpSrc}, {"udp.DstPort", Node::kUdpDst}};
    for (const auto& [name, field] : kFields) {
      if (!Keyword(name)) continue;
      auto n = std::make_shared<Node>();
      n->kind = Node::kCompare;
      n->field = field;
      if (Symbol("==")) n->op = Node::kEq;
      else if (Symbol("!=")) n->op = Node::kNe;
      else if (Symbol("<=")) n->op = Node::kLe;
      else if (Symbol(">=")) n->op = Node::kGe;
      else if (Symbol("<")) n->op = Node::kLt;
      else if (Symbol(">")) n->op = Node::kGt;
      else if (Symbol("=")) n->op = Node::kEq;
      else return Fail("comparison expected");
      const bool isAddr = field == Node::kSrcAddr || field == Node::kDstAddr;
      auto v = isAddr ? Address() : Number(0xffff);
      if (!v) return Fail(isAddr ? "IPv4 address expected" : "port expected");
      n->value = *v;
      return NodeP(n);
    }
    static constexpr std::pair<std::string_view, Node::Word> kWords[] = {
        {"ip", Node::kIp},          {"tcp", Node::kTcp},           {"tcp.Syn", Node::kTcpSyn},
        {"tcp.Ack", Node::kTcpAck}, {"udp", Node::kUdp},
        {"icmp", Node::kIcmp},      {"inbound", Node::kInbound},   {"outbound", Node::kOutbound},
        {"localAddr", Node::kLocalAddr}, {"true", Node::kTrue},    {"false", Node::kFalse}};
    for (const auto& [name, word] : kWords) {
      if (!Keyword(name)) continue;
      auto n = std::make_shared<Node>();
      n->kind = Node::kWord;
      n->word = word;
      return NodeP(n);
    }
    return Fail("unknown term");
  }
  std::optional<std::uint64_t> Number(std::uint64_t max) {
    Skip();
    std::size_t start = i_;
    std::uint64_t v = 0;
    while (i_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[i_])) && i_ - start < 10)
      v = v * 10 + std::uint64_t(t_[i_++] - '0');
    if (i_ == start || v > max) return std::nullopt;
    return v;
  }
  std::optional<std::uint64_t> Address() {
    std::uint64_t out = 0;
    for (int part = 0; part < 4; ++part) {
      if (part > 0) {
        if (i_ >= t_.size() || t_[i_] != '.') return std::nullopt;
        ++i_;
      }
      auto v = Number(255);
      if (!v) return std::nullopt;
      out = out << 8 | *v;
    }
    return out;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

struct View {
  std::span<const std::uint8_t> p;
  std::size_t ihl = 0;
  std::uint8_t proto = 0;
  bool ports = false;  // a transport header with ports is present
};

bool Eval(const Node& n, const View& v, const PacketFilter::Context& ctx) {
  switch (n.kind) {
    case Node::kAnd:
      return Eval(*n.a, v, ctx) && Eval(*n.b, v, ctx);
    case Node::kOr:
      return Eval(*n.a, v, ctx) || Eval(*n.b, v, ctx);
    case Node::kNot:
      return !Eval(*n.a, v, ctx);
    case Node::kWord:
      switch (n.word) {
        case Node::kIp: return v.ihl != 0;
        case Node::kTcp: return v.ihl != 0 && v.proto == 6;
        case Node::kTcpSyn: return v.ports && v.proto == 6 && v.p.size() > v.ihl + 13 && (v.p[v.ihl + 13] & 0x02);
        case Node::kTcpAck: return v.ports && v.proto == 6 && v.p.size() > v.ihl + 13 && (v.p[v.ihl + 13] & 0x10);
        case Node::kUdp: return v.ihl != 0 && v.proto == 17;
        case Node::kIcmp: return v.ihl != 0 && v.proto == 1;
        case Node::kInbound: return !ctx.outbound;
        case Node::kOutbound: return ctx.outbound;
        case Node::kLocalAddr:
          return v.ihl != 0 && ctx.isLocal &&
                 ctx.isLocal(std::uint32_t(Load16(v.p, 16)) << 16 | Load16(v.p, 18));
        case Node::kTrue: return true;
        case Node::kFalse: return false;
      }
      return false;
    case Node::kCompare: {
      if (v.ihl == 0) return false;
      std::uint64_t have = 0;
      switch (n.field) {
        case Node::kSrcAddr: have = std::uint32_t(Load16(v.p, 12)) << 16 | Load16(v.p, 14); break;
        case Node::kDstAddr: have = std::uint32_t(Load16(v.p, 16)) << 16 | Load16(v.p, 18); break;
        case Node::kTcpSrc:
        case Node::kTcpDst:
        case Node::kUdpSrc:
        case Node::kUdpDst: {
          const bool tcpField = n.field == Node::kTcpSrc || n.field == Node::kTcpDst;
          // A field of a header the packet lacks makes the test false.
          if (!v.ports || v.proto != (tcpField ? 6 : 17)) return false;
          const bool src = n.field == Node::kTcpSrc || n.field == Node::kUdpSrc;
          have = Load16(v.p, v.ihl + (src ? 0 : 2));
          break;
        }
      }
      switch (n.op) {
        case Node::kEq: return have == n.value;
        case Node::kNe: return have != n.value;
        case Node::kLt: return have < n.value;
        case Node::kLe: return have <= n.value;
        case Node::kGt: return have > n.value;
        case Node::kGe: return have >= n.value;
      }
      return false;
    }
  }
  return false;
}

}  // namespace

common::Result<PacketFilter> PacketFilter::Compile(std::string_view text) {
  if (text.size() > kMaxFilterBytes)
    return common::Error("invalid filter: longer than 4096 bytes", common::ErrorKind::kInvalid);
  Parser p(text);
  auto root = p.Parse();
  if (!root) return root.error();
  PacketFilter f;
  f.root_ = *root;
  return f;
}

bool PacketFilter::Matches(std::span<const std::uint8_t> packet, const Context& ctx) const {
  if (!root_) return false;
  View v;
  v.p = packet;
  v.ihl = Ipv4HeaderLength(packet);
  if (v.ihl != 0) {
    v.proto = packet[9];
    v.ports = !IsLaterFragment(packet) && packet.size() >= v.ihl + 4 && (v.proto == 6 || v.proto == 17);
  }
  return Eval(*root_, v, ctx);
}

}  // namespace lumarest::platform
