#pragma once
// Wire shapes of the datapath: probes, the masked WireGuard message, and the QUIC look-alikes
// (short header and 1200-byte Initial). Every agent builds and parses these byte for byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumarest::connproxy {

using Bytes = std::vector<std::uint8_t>;
using Nonce = std::array<std::uint8_t, 16>;
using ConnID = std::array<std::uint8_t, 8>;

inline constexpr std::size_t kProbeSize = 52;
inline constexpr std::size_t kRawPingSize = 84;
inline constexpr std::size_t kShortHeaderSize = 10;
inline constexpr std::size_t kInitialSize = 1200;
inline constexpr std::size_t kInitialTagOffset = 100;
inline constexpr std::size_t kInitialProbeOffset = 104;
inline constexpr std::size_t kInitialReceiverOffset = 156;
inline constexpr std::size_t kInitialDataTagOffset = 600;
inline constexpr std::size_t kInitialDataOffset = 606;
inline constexpr std::size_t kInitialMaxData = kInitialSize - kInitialDataOffset;  // 594

inline constexpr std::uint8_t kProbePing = 1;
inline constexpr std::uint8_t kProbePong = 2;
inline constexpr std::uint8_t kProbeOkay = 3;

// WireGuard message types and the sizes the masking relies on.
inline constexpr std::uint8_t kWGInitiation = 1;
inline constexpr std::uint8_t kWGResponse = 2;
inline constexpr std::uint8_t kWGCookie = 3;
inline constexpr std::uint8_t kWGData = 4;
inline constexpr std::size_t kWGKeepaliveSize = 32;

bool IsWireGuard(std::span<const std::uint8_t> b);

// The GUID as carried in packets: every "-" removed, case kept.
std::string StripDashes(std::string_view guid);

// 16 bytes from the cryptographic source.
Nonce GenerateNonce();

// The 52-byte probe packet into out (at least 52 bytes).
void FillProbePacket(std::uint8_t* out, std::uint8_t type, std::string_view guid, const Nonce& nonce);
Bytes MakeProbePacket(std::uint8_t type, std::string_view guid, const Nonce& nonce);
// Bytes 20-51 without trailing zeros; 32 characters get their dashes back (8-4-4-4-12).
std::string ParseProbeGUID(std::span<const std::uint8_t> probe);
Nonce ParseProbeNonce(std::span<const std::uint8_t> probe);
// The 84-byte raw ping: the ping, then the receiver's GUID (zero when unknown).
Bytes MakeRawProbe(std::span<const std::uint8_t> ping, std::string_view receiverGUID);

// Short-header look-alike in the first 10 bytes of out; random connection ID when none given.
void FillQUICHeader(std::uint8_t* out, const ConnID* cid);
Bytes PrependQUICHeader(std::span<const std::uint8_t> payload, const ConnID* cid);
std::span<const std::uint8_t> StripQUICHeader(std::span<const std::uint8_t> b);

// Initial look-alikes, written into out (exactly 1200 bytes).
void FillQUICInitial(std::uint8_t* out, const ConnID* dcid, const ConnID* scid);
void FillQUICInitialWithGUID(std::uint8_t* out, std::string_view senderGUID, std::string_view receiverGUID,
                             const ConnID* dcid, const ConnID* scid);
// False when the message does not fit (empty or longer than 594 bytes): out is then the identity
// variant without a data section.
bool FillQUICInitialWithWGData(std::uint8_t* out, std::span<const std::uint8_t> masked, std::string_view senderGUID,
                               std::string_view receiverGUID, const ConnID* dcid, const ConnID* scid);
Bytes MakeQUICInitial(const ConnID* dcid, const ConnID* scid);
Bytes MakeQUICInitialWithGUID(std::string_view senderGUID, std::string_view receiverGUID, const ConnID* dcid,
                              const ConnID* scid);
Bytes MakeQUICInitialWithProbe(std::span<const std::uint8_t> probe);
Bytes MakeQUICInitialWithWGData(std::span<const std::uint8_t> masked, std::string_view senderGUID,
                                std::string_view receiverGUID, const ConnID* dcid, const ConnID* scid);

bool IsQUICLongHeader(std::span<const std::uint8_t> b);
bool IsValidQUICInitial(std::span<const std::uint8_t> b);
bool IsQUICHeader(std::span<const std::uint8_t> b);
bool IsProbe(std::span<const std::uint8_t> b);
// A probe follows the short header: at least 52 bytes behind it, the first of them 0.
bool IsProbeBehindHeader(std::span<const std::uint8_t> b);
std::optional<std::span<const std::uint8_t>> ExtractProbeFromInitial(std::span<const std::uint8_t> b);
// The still-masked message of a WireGuard-data Initial.
std::optional<std::span<std::uint8_t>> ExtractWGDataFromInitial(std::span<std::uint8_t> b);
// The sender GUID a raw probe or an Initial's identity block carries; empty otherwise.
std::string ExtractGUIDFromPacket(std::span<const std::uint8_t> b);
// Bytes 15-22 of an Initial: the sender's source connection ID.
ConnID InitialSourceCID(std::span<const std::uint8_t> initial);

// Fast non-cryptographic random source for padding and header bytes (per thread).
std::uint64_t FastRandom();
void FastRandomFill(std::uint8_t* out, std::size_t n);

}  // namespace lumarest::connproxy
