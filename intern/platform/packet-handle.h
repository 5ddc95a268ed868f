#pragma once
// Diverted IPv4 packets: a handle receives exactly the packets its filter matches, and what it
// sends enters the stack at the point its address record names. Windows: the packet-capture
// driver's DLL, loaded at run time; Linux: a TUN device named for the handle's role; tests: an
// in-memory source (packet-handle-memory.h). Every implementation applies the filter text through
// one evaluator, so what a filter means is decided in one place.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "intern/common/result.h"

namespace lumarest::platform {

enum class PacketLayer : std::uint8_t { kNetwork = 0, kNetworkForward = 1 };

// The driver's address record: 80 bytes that go back as they came, except the fields the setters
// change. Kept as bytes so that fields this program never reads still round-trip.
class PacketAddress {
 public:
  static constexpr std::size_t kSize = 80;

  std::uint32_t IfIdx() const { return Load32(kIfIdxOffset); }
  std::uint32_t SubIfIdx() const { return Load32(kSubIfIdxOffset); }
  void SetIfIdx(std::uint32_t v) { Store32(kIfIdxOffset, v); }
  void SetSubIfIdx(std::uint32_t v) { Store32(kSubIfIdxOffset, v); }
  PacketLayer Layer() const { return static_cast<PacketLayer>(bytes_[kFlagsOffset]); }
  void SetLayer(PacketLayer l) { bytes_[kFlagsOffset] = static_cast<std::uint8_t>(l); }
  bool Outbound() const { return (Load32(kFlagsOffset) >> kOutboundBit) & 1u; }
  void SetOutbound(bool on) {
    std::uint32_t f = Load32(kFlagsOffset);
    f = on ? (f | (1u << kOutboundBit)) : (f & ~(1u << kOutboundBit));
    Store32(kFlagsOffset, f);
  }

  // The driver's marks that the IPv4, TCP and UDP checksums were right when the packet was
  // received (clear where the sender left them to the network card).
  bool IPChecksumValid() const { return (Load32(kFlagsOffset) >> kIPChecksumBit) & 1u; }
  bool TCPChecksumValid() const { return (Load32(kFlagsOffset) >> (kIPChecksumBit + 1)) & 1u; }
  bool UDPChecksumValid() const { return (Load32(kFlagsOffset) >> (kIPChecksumBit + 2)) & 1u; }
  void SetChecksumsValid(bool ip, bool tcp, bool udp) {
    std::uint32_t f = Load32(kFlagsOffset) & ~(7u << kIPChecksumBit);
    f |= (ip ? 1u : 0u) << kIPChecksumBit | (tcp ? 2u : 0u) << kIPChecksumBit | (udp ? 4u : 0u) << kIPChecksumBit;
    Store32(kFlagsOffset, f);
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  bool operator==(const PacketAddress&) const = default;

 private:
  // Little-endian layout: timestamp (8), flag word (4: layer in the low byte, then event,
  // sniffed, outbound, ...), reserved (4), then the network-layer interface and sub-interface.
  static constexpr std::size_t kFlagsOffset = 8;
  static constexpr unsigned kOutboundBit = 17;
  // Then loopback, impostor, IPv6, and the three checksum marks.
  static constexpr unsigned kIPChecksumBit = 21;
  static constexpr std::size_t kIfIdxOffset = 16;
  static constexpr std::size_t kSubIfIdxOffset = 20;

  std::uint32_t Load32(std::size_t off) const {
    return std::uint32_t(bytes_[off]) | std::uint32_t(bytes_[off + 1]) << 8 | std::uint32_t(bytes_[off + 2]) << 16 |
           std::uint32_t(bytes_[off + 3]) << 24;
  }
  void Store32(std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::array<std::uint8_t, kSize> bytes_{};
};

class PacketHandle {
 public:
  virtual ~PacketHandle() = default;
  // One whole packet into buf and its address record; the packet's length. Fails (kClosed) once
  // the handle is shut down or a blocked receive is cancelled.
  virtual common::Result<std::size_t> Recv(std::span<std::uint8_t> buf, PacketAddress& addr) = 0;
  virtual common::Status Send(std::span<const std::uint8_t> packet, const PacketAddress& addr) = 0;
  // Recomputes the IPv4 header checksum and the TCP, UDP or ICMP checksum in place.
  virtual void CalcChecksums(std::span<std::uint8_t> packet, PacketAddress& addr) = 0;
  // Pending and later receives fail.
  virtual void Shutdown() = 0;
  // A receive blocked right now returns.
  virtual void Cancel() = 0;
  // Releases the handle; no call may be running or follow.
  virtual void Close() = 0;
};

struct PacketOpenRequest {
  std::string filter;
  PacketLayer layer = PacketLayer::kNetwork;
  std::int16_t priority = 0;
};

using PacketOpener = std::function<common::Result<std::unique_ptr<PacketHandle>>(const PacketOpenRequest&)>;

// The system's packet capture. Where it is missing (no DLL, no driver) the error has kind
// kNotExist and says that packet capture is not available.
common::Result<std::unique_ptr<PacketHandle>> OpenPacketHandle(const PacketOpenRequest& request);

// Linux: the TUN device that stands for a handle's role, "pkf0" for the forward layer at priority
// 0, "pkn800" for the network layer at -800; the host's set-up steers the role's traffic into it.
std::string PacketDeviceName(const PacketOpenRequest& request);

// RFC 1071 over bytes (an odd last byte is the high half of a word), not yet complemented.
std::uint32_t ChecksumAdd(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0);
std::uint16_t ChecksumFold(std::uint32_t sum);
// The IPv4 header checksum and, for a whole (unfragmented) datagram, the TCP, UDP or ICMP
// checksum. Fragments get only the header checksum: their transport checksum spans bytes this
// packet does not hold. A UDP checksum that comes out 0 is sent as 0xffff.
void CalcChecksumsPortable(std::span<std::uint8_t> packet);
// Whether the stored checksums of a packet are right (tests, fuzzing).
bool ChecksumsValid(std::span<const std::uint8_t> packet);

// The filter language, the gateway's subset: ip, tcp, udp, icmp, inbound, outbound, localAddr,
// fields ip.SrcAddr ip.DstAddr tcp.SrcPort tcp.DstPort udp.SrcPort udp.DstPort, the comparisons
// == != < <= > >=, and/or/not (also && || !), parentheses, decimal numbers and dotted IPv4.
class PacketFilter {
 public:
  struct Context {
    bool outbound = false;
    // Whether an address (host order) is one of this host's own.
    std::function<bool(std::uint32_t)> isLocal;
  };
  // kInvalid for text outside the subset, above 4096 bytes or nested deeper than 32.
  static common::Result<PacketFilter> Compile(std::string_view text);
  bool Matches(std::span<const std::uint8_t> packet, const Context& ctx) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

}  // namespace lumarest::platform
