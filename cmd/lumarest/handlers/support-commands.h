#pragma once
// Support uploads: `doctor send` (the doctor's report) and `log send [n]` (the agent log's last
// lines), each one gzip PUT to the support drop server under a name that tells the device, its
// build and the time.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/netwk/http-client.h"
#include "intern/registry/registry.h"

namespace lumarest::handlers {

inline constexpr int kLogSendDefaultLines = 5000;
inline constexpr int kLogSendMaxLines = 200000;
inline constexpr std::chrono::seconds kDropTimeout{60};
inline constexpr std::size_t kDropReplyMax = 4096;
// The drop server's base address: an https value of this name under the agent's machine key,
// else the build's default.
inline constexpr const char* kDropBaseKey = registry::kIdentityKey;
inline constexpr const char* kDropBaseValue = "DropBaseURL";
std::string DropBaseURL();

// Unset members are the real ones.
struct SupportDeps {
  std::function<std::string(std::chrono::milliseconds)> report;
  std::function<std::unique_ptr<netwk::HttpClient>(std::chrono::milliseconds)> client;
  std::string dropBase;
  std::shared_ptr<common::Clock> clock;
};
void SetSupportDepsForTest(SupportDeps deps);

// `doctor send` uploads the report; any other words run the local doctor.
common::Status HandleDoctorCmd(const std::vector<std::string>& args);
common::Status HandleDoctorSend(const std::vector<std::string>& args);
// The words after `log send`.
common::Status HandleLogSend(const std::vector<std::string>& args);

// "<node>-<build>-<YYMMDD.HHMM in UTC>" and ".doctor.txt.gz" (kind "doctor") or ".log.gz".
std::string logSendName(std::string_view kind);
// Trimmed, then only ASCII letters, digits, "-", "." and "_".
std::string sanitizeNamePart(std::string_view text);
// The drop server's reply text (at most 4096 bytes, trimmed) for a 200; else "<status line>: <text>".
common::Result<std::string> putDrop(const std::string& name, std::string body);

// The gzip stream (default level) of the texts, each followed by a line end when it has none
// (lines) or as they are (one text).
common::Result<std::string> GzipLines(const std::vector<std::string>& lines);
common::Result<std::string> GzipText(std::string_view text);

}  // namespace lumarest::handlers
