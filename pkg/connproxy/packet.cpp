#include "pkg/connproxy/packet.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "intern/platform/platform.h"

namespace lumarest::connproxy {

bool IsWireGuard(std::span<const std::uint8_t> b) {
  return b.size() >= 4 && b[0] >= 1 && b[0] <= 4 && b[1] == 0 && b[2] == 0 && b[3] == 0;
}

std::string StripDashes(std::string_view guid) {
  std::string out;
  out.reserve(guid.size());
  for (char c : guid)
    if (c != '-') out.push_back(c);
  return out;
}

Nonce GenerateNonce() {
  Nonce n{};
  (void)platform::RandomBytes(n.data(), n.size());
  return n;
}

namespace {

// Copies at most max characters of the dash-free GUID; the rest of the field stays as it is.
void PutGUID(std::uint8_t* field, std::size_t max, std::string_view guid) {
  std::size_t i = 0;
  for (char c : guid) {
    if (c == '-') continue;
    if (i == max) break;
    field[i++] = static_cast<std::uint8_t>(c);
  }
}

void PutHeader(std::uint8_t* out, const ConnID* dcid, const ConnID* scid) {
  out[0] = 0xC0;
  out[1] = 0;
  out[2] = 0;
  out[3] = 0;
  out[4] = 1;
  out[5] = 8;
  if (dcid) std::memcpy(out + 6, dcid->data(), 8);
  out[14] = 8;
  if (scid) std::memcpy(out + 15, scid->data(), 8);
  out[23] = 0;
  out[24] = 0x44;
  out[25] = 0x96;
  out[26] = 0;
}

}  // namespace

void FillProbePacket(std::uint8_t* out, std::uint8_t type, std::string_view guid, const Nonce& nonce) {
  std::memset(out, 0, kProbeSize);
  out[1] = type;
  std::memcpy(out + 4, nonce.data(), nonce.size());
  PutGUID(out + 20, 32, guid);
}

Bytes MakeProbePacket(std::uint8_t type, std::string_view guid, const Nonce& nonce) {
  Bytes b(kProbeSize);
  FillProbePacket(b.data(), type, guid, nonce);
  return b;
}

std::string ParseProbeGUID(std::span<const std::uint8_t> probe) {
  if (probe.size() < kProbeSize) return {};
  std::size_t n = 32;
  while (n > 0 && probe[20 + n - 1] == 0) --n;
  std::string s(reinterpret_cast<const char*>(probe.data() + 20), n);
  if (s.size() == 32)
    return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
  return s;
}

Nonce ParseProbeNonce(std::span<const std::uint8_t> probe) {
  Nonce n{};
  if (probe.size() >= 20) std::memcpy(n.data(), probe.data() + 4, n.size());
  return n;
}

Bytes MakeRawProbe(std::span<const std::uint8_t> ping, std::string_view receiverGUID) {
  Bytes b(kRawPingSize, 0);
  std::memcpy(b.data(), ping.data(), std::min(ping.size(), kProbeSize));
  PutGUID(b.data() + kProbeSize, 32, receiverGUID);
  return b;
}

void FillQUICHeader(std::uint8_t* out, const ConnID* cid) {
  std::uint64_t r = FastRandom();
  out[0] = static_cast<std::uint8_t>(0x40 | (r & 0x3f));
  if (cid) {
    std::memcpy(out + 1, cid->data(), 8);
  } else {
    std::uint64_t c = FastRandom();
    std::memcpy(out + 1, &c, 8);
  }
  out[9] = static_cast<std::uint8_t>(r >> 8);
}

Bytes PrependQUICHeader(std::span<const std::uint8_t> payload, const ConnID* cid) {
  Bytes b(kShortHeaderSize + payload.size());
  FillQUICHeader(b.data(), cid);
  if (!payload.empty()) std::memcpy(b.data() + kShortHeaderSize, payload.data(), payload.size());
  return b;
}

std::span<const std::uint8_t> StripQUICHeader(std::span<const std::uint8_t> b) {
  return b.size() <= kShortHeaderSize ? std::span<const std::uint8_t>() : b.subspan(kShortHeaderSize);
}

void FillQUICInitial(std::uint8_t* out, const ConnID* dcid, const ConnID* scid) {
  (void)platform::RandomBytes(out, kInitialSize);
  PutHeader(out, dcid, scid);
}

void FillQUICInitialWithGUID(std::uint8_t* out, std::string_view senderGUID, std::string_view receiverGUID,
                             const ConnID* dcid, const ConnID* scid) {
  FillQUICInitial(out, dcid, scid);
  if (!senderGUID.empty()) {
    std::memcpy(out + kInitialTagOffset, "LPRB", 4);
    std::memset(out + kInitialProbeOffset, 0, kProbeSize);
    PutGUID(out + kInitialProbeOffset + 20, 32, senderGUID);
  }
  if (!receiverGUID.empty()) {
    // Every character is copied, bounded by the 32-byte field so that nothing lands past it.
    std::string r = StripDashes(receiverGUID);
    std::memcpy(out + kInitialReceiverOffset, r.data(), std::min<std::size_t>(r.size(), 32));
  }
}

bool FillQUICInitialWithWGData(std::uint8_t* out, std::span<const std::uint8_t> masked, std::string_view senderGUID,
                               std::string_view receiverGUID, const ConnID* dcid, const ConnID* scid) {
  FillQUICInitialWithGUID(out, senderGUID, receiverGUID, dcid, scid);
  if (masked.empty() || masked.size() > kInitialMaxData) return false;
  std::memcpy(out + kInitialDataTagOffset, "LWGD", 4);
  out[604] = static_cast<std::uint8_t>(masked.size() >> 8);
  out[605] = static_cast<std::uint8_t>(masked.size() & 0xff);
  std::memcpy(out + kInitialDataOffset, masked.data(), masked.size());
  return true;
}

Bytes MakeQUICInitial(const ConnID* dcid, const ConnID* scid) {
  Bytes b(kInitialSize);
  FillQUICInitial(b.data(), dcid, scid);
  return b;
}

Bytes MakeQUICInitialWithGUID(std::string_view senderGUID, std::string_view receiverGUID, const ConnID* dcid,
                              const ConnID* scid) {
  Bytes b(kInitialSize);
  FillQUICInitialWithGUID(b.data(), senderGUID, receiverGUID, dcid, scid);
  return b;
}

Bytes MakeQUICInitialWithProbe(std::span<const std::uint8_t> probe) {
  Bytes b(kInitialSize);
  FillQUICInitial(b.data(), nullptr, nullptr);
  if (probe.empty() || probe.size() + kInitialProbeOffset > kInitialSize) return b;
  std::memcpy(b.data() + kInitialTagOffset, "LPRB", 4);
  std::memcpy(b.data() + kInitialProbeOffset, probe.data(), probe.size());
  return b;
}

Bytes MakeQUICInitialWithWGData(std::span<const std::uint8_t> masked, std::string_view senderGUID,
                                std::string_view receiverGUID, const ConnID* dcid, const ConnID* scid) {
  Bytes b(kInitialSize);
  FillQUICInitialWithWGData(b.data(), masked, senderGUID, receiverGUID, dcid, scid);
  return b;
}

bool IsQUICLongHeader(std::span<const std::uint8_t> b) { return b.size() >= 5 && (b[0] & 0xC0) == 0xC0; }

bool IsValidQUICInitial(std::span<const std::uint8_t> b) {
  return b.size() >= kInitialSize && b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == 1;
}

bool IsQUICHeader(std::span<const std::uint8_t> b) { return b.size() >= 14 && (b[0] & 0xC0) == 0x40; }

bool IsProbe(std::span<const std::uint8_t> b) { return b.size() >= kProbeSize && b[0] == 0; }

bool IsProbeBehindHeader(std::span<const std::uint8_t> b) {
  return b.size() >= kShortHeaderSize + kProbeSize && b[kShortHeaderSize] == 0;
}

std::optional<std::span<const std::uint8_t>> ExtractProbeFromInitial(std::span<const std::uint8_t> b) {
  if (b.size() < kInitialProbeOffset + kProbeSize) return std::nullopt;
  if (std::memcmp(b.data() + kInitialTagOffset, "LPRB", 4) != 0) return std::nullopt;
  return b.subspan(kInitialProbeOffset, kProbeSize);
}

std::optional<std::span<std::uint8_t>> ExtractWGDataFromInitial(std::span<std::uint8_t> b) {
  if (b.size() < kInitialDataOffset) return std::nullopt;
  if (std::memcmp(b.data() + kInitialDataTagOffset, "LWGD", 4) != 0) return std::nullopt;
  std::size_t len = (static_cast<std::size_t>(b[604]) << 8) | b[605];
  if (len == 0 || kInitialDataOffset + len > b.size()) return std::nullopt;
  return b.subspan(kInitialDataOffset, len);
}

std::string ExtractGUIDFromPacket(std::span<const std::uint8_t> b) {
  if (b.size() >= kProbeSize && b[0] == 0 && b[1] >= 1 && b[1] <= 3 && b[2] == 0 && b[3] == 0)
    return ParseProbeGUID(b);
  if (!b.empty() && b[0] >= 0xC0 && IsValidQUICInitial(b)) {
    if (auto p = ExtractProbeFromInitial(b)) return ParseProbeGUID(*p);
  }
  return {};
}

ConnID InitialSourceCID(std::span<const std::uint8_t> initial) {
  ConnID c{};
  if (initial.size() >= 23) std::memcpy(c.data(), initial.data() + 15, 8);
  return c;
}

namespace {
std::uint64_t SplitMix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
}  // namespace

std::uint64_t FastRandom() {
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    if (!platform::RandomBytes(&seed, sizeof seed).ok())
      seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             std::hash<std::thread::id>()(std::this_thread::get_id());
    return seed;
  }();
  return SplitMix(state);
}

void FastRandomFill(std::uint8_t* out, std::size_t n) {
  while (n >= 8) {
    std::uint64_t r = FastRandom();
    std::memcpy(out, &r, 8);
    out += 8;
    n -= 8;
  }
  if (n) {
    std::uint64_t r = FastRandom();
    std::memcpy(out, &r, n);
  }
}

}  // namespace lumarest::connproxy
