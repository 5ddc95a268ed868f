#pragma once
// What the camera client says to and reads from a camera, without any I/O: the input rules, the
// URL pieces, the scanners of ONVIF answers (plain text scans, no XML parser and no regular
// expressions), the WS-Security token, the RTSP DESCRIBE exchange over a byte source and the
// login header. Every reader takes outside bytes and has a size limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"

namespace lumarest::app::camera {

// Hosts, users and stream paths as the device dialog hands them over.
bool ValidHost(std::string_view host);
bool ValidUser(std::string_view user);
bool ValidStreamPath(std::string_view path);

// Percent-encoding as URL parts need it.
enum class Escape { kPath, kPathSegment, kUserInfo, kQueryComponent, kHost, kFragment };
std::string EscapeUrl(std::string_view s, Escape mode);

// An absolute URL split into its parts, with its user information.
struct Url {
  std::string scheme;  // lower case
  std::string user, password;
  bool hasUser = false, hasPassword = false;
  std::string host;  // host[:port], as written (brackets kept)
  std::string path;  // unescaped
  std::string rawPath;  // as written, when that differs from escaping path
  std::string rawQuery;
  bool forceQuery = false;
  std::string fragment;
  std::string opaque;  // "scheme:rest" without "//" or a leading "/"

  std::string Hostname() const;
  std::string Port() const;
  std::string EscapedPath() const;
  std::string String() const;
  // String() with the password shown as "xxxxx".
  std::string Redacted() const;
};
inline constexpr std::size_t kMaxUrlBytes = 4096;
common::Result<Url> ParseUrl(std::string_view text);

// "&amp;" and the other entities a camera writes, numeric ones included; others stay.
std::string HtmlUnescape(std::string_view s);
// For texts put into a request: & ' < > and the double quote.
std::string XmlEscape(std::string_view s);

// The longest ONVIF answer read from a probe and from a call.
inline constexpr std::size_t kMaxProbeAnswer = 64 * 1024;
inline constexpr std::size_t kMaxCallAnswer = 256 * 1024;

struct OnvifProfile {
  std::string token, name;
  int width = 0, height = 0;
};

// The camera's clock in a GetSystemDateAndTime answer; found only with a year after 2000.
std::optional<common::TimePoint> OnvifParseUTC(std::string_view text);
// The media service's address in a GetCapabilities answer, or empty.
std::string OnvifMediaXAddr(std::string_view text);
// Every profile of a GetProfiles answer, with the resolution found within it.
std::vector<OnvifProfile> OnvifParseProfiles(std::string_view text);
// The stream address in a GetStreamUri answer, or empty.
std::string OnvifParseURI(std::string_view text);

// The address with its host replaced by the camera's as the user reaches it (its port kept).
std::string Rehost(std::string_view address, std::string_view host);
// The RTSP port and path (with its query) of a stream address; nullopt when that is no usable
// stream (another scheme, or a path the rules refuse). User information is dropped.
struct PortPath {
  int port = 554;
  std::string path;
};
std::optional<PortPath> StreamPortPath(std::string_view uri);

// The SOAP pieces.
std::string OnvifEnvelope(std::string_view header, std::string_view body);
std::string OnvifProbeEnvelope();
std::string GetCapabilitiesBody();
std::string GetProfilesBody();
std::string GetStreamUriBody(std::string_view token);
// The WS-Security header for one call: nonce are the 16 raw nonce bytes, created our clock plus
// the camera's skew.
std::string OnvifToken(std::string_view user, std::string_view password, std::string_view nonce,
                       common::TimePoint created);
// "2026-12-17T09:00:00.000Z".
std::string OnvifTime(common::TimePoint t);

// Where an RTSP exchange reads from: up to n bytes, 0 at the end.
using ByteSource = std::function<common::Result<std::size_t>(char* out, std::size_t n)>;

// The lines and body of an RTSP answer, read through one buffer of 4096 bytes. A line longer
// than the buffer, more than kMaxRtspHeaders header lines or a source that fails ends the read.
inline constexpr std::size_t kRtspBuffer = 4096;
inline constexpr std::size_t kMaxRtspHeaders = 64;
class RtspReader {
 public:
  explicit RtspReader(ByteSource source) : source_(std::move(source)) {}
  // Up to and including the line feed (the last line of the stream may lack it).
  common::Result<std::string> ReadLine();
  // One read of up to n bytes (what the buffer holds, else one read of the source).
  common::Result<std::size_t> Skip(std::size_t n);

 private:
  common::Status Fill();
  ByteSource source_;
  char buf_[kRtspBuffer];
  std::size_t start_ = 0, end_ = 0;
};

struct RtspAnswer {
  int status = 0;
  // Names in lower case; a later header replaces an earlier one, except the login offers, which
  // are all kept in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> challenges;
  std::string Header(std::string_view name) const;
};

std::string DescribeRequest(std::string_view url, int cseq, std::string_view authorization);
// Reads the status line and the headers, and drains the body with one read. "not RTSP: %q" for
// an answer of another protocol.
common::Result<RtspAnswer> ReadRtspAnswer(RtspReader& reader);

// The Authorization value for the camera's login offers: Digest (RFC 2069 form) when one is
// offered, Basic only when it is the only kind offered; empty when none can be answered.
std::string RtspAuthHeader(const std::vector<std::string>& challenges, std::string_view user,
                           std::string_view password, std::string_view method, std::string_view uri);
// The name="value" pairs of one Digest challenge (names in lower case), at most 64 of them.
std::vector<std::pair<std::string, std::string>> DigestParams(std::string_view challenge);

}  // namespace lumarest::app::camera
