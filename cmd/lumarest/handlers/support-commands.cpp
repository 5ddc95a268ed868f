#include "cmd/lumarest/handlers/support-commands.h"

#include <fmt/format.h>
#include <zlib.h>

#include <mutex>

#include "cmd/lumarest/handlers/doctor.h"
#include "cmd/lumarest/handlers/output.h"
#include "intern/common/quote.h"
#include "intern/config/paths.h"
#include "intern/doctor/report.h"
#include "intern/models/config-manager.h"
#include "intern/platform/registry.h"
#include "intern/util/util.h"

#ifndef LUMAREST_DROP_BASE_URL
#define LUMAREST_DROP_BASE_URL "https://drop.lumarest.net/"
#endif

namespace lumarest::handlers {

namespace {

std::mutex depsMu;
SupportDeps testDeps;

SupportDeps Deps() {
  SupportDeps d;
  {
    std::lock_guard lock(depsMu);
    d = testDeps;
  }
  if (!d.report) d.report = doctor::Report;
  if (!d.client) d.client = [](std::chrono::milliseconds t) { return netwk::BypassTransport(t); };
  if (d.dropBase.empty()) d.dropBase = DropBaseURL();
  if (!d.clock) d.clock = common::RealClock();
  return d;
}

std::string_view TrimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// One deflate stream in gzip form, fed piece by piece so that only the compressed output grows.
class Gzip {
 public:
  Gzip() { ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Gzip() {
    if (ok_) deflateEnd(&zs_);
  }
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  bool Write(std::string_view piece) { return Run(piece, Z_NO_FLUSH); }
  common::Result<std::string> Close() {
    if (!Run({}, Z_FINISH)) return common::Error(error_.empty() ? "zlib stream failed" : error_);
    return std::move(out_);
  }

 private:
  bool Run(std::string_view in, int flush) {
    if (!ok_) {
      error_ = "zlib could not start";
      return false;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      unsigned char buf[16384];
      zs_.next_out = buf;
      zs_.avail_out = sizeof buf;
      const int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) {
        error_ = "zlib stream error";
        return false;
      }
      out_.append(reinterpret_cast<const char*>(buf), sizeof buf - zs_.avail_out);
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out != 0) return true;
    }
  }

  z_stream zs_{};
  bool ok_ = false;
  std::string out_;
  std::string error_;
};

std::string UtcStamp(common::TimePoint now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::minutes>(now - day)};
  return fmt::format("{:02}{:02}{:02}.{:02}{:02}", static_cast<int>(ymd.year()) % 100,
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count());
}

// What the drop server is told in "Sending ... (%d KB gzipped)".
std::size_t KB(const std::string& gz) { return gz.size() / 1024; }

}  // namespace

void SetSupportDepsForTest(SupportDeps deps) {
  std::lock_guard lock(depsMu);
  testDeps = std::move(deps);
}

std::string DropBaseURL() {
  auto v = platform::ReadRegValue(platform::SystemRegistry(), platform::RegHive::kLocalMachine, kDropBaseKey,
                                  kDropBaseValue);
  if (v && (v->type == platform::RegType::kSz || v->type == platform::RegType::kExpandSz)) {
    std::string base(TrimSpace(v->text));
    auto parts = netwk::SplitUrl(base);
    // Uploads hold logs: only over https, whatever the value says.
    if (parts && parts->scheme == "https" && !parts->host.empty()) {
      if (base.back() != '/') base += '/';
      return base;
    }
  }
  return LUMAREST_DROP_BASE_URL;
}

common::Result<std::string> GzipLines(const std::vector<std::string>& lines) {
  Gzip gz;
  for (const auto& line : lines) {
    if (!gz.Write(line)) return gz.Close();
    if ((line.empty() || line.back() != '\n') && !gz.Write("\n")) return gz.Close();
  }
  return gz.Close();
}

common::Result<std::string> GzipText(std::string_view text) {
  Gzip gz;
  gz.Write(text);
  return gz.Close();
}

std::string sanitizeNamePart(std::string_view text) {
  std::string out;
  for (char c : TrimSpace(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      out += c;
  }
  return out;
}

std::string logSendName(std::string_view kind) {
  const models::Config cfg = models::GetConfigManagerClient().GetConfigCopyClient();
  std::string node = sanitizeNamePart(cfg.NodeID);
  if (node.empty()) node = "unknown";
  std::string build = sanitizeNamePart(cfg.Build);
  if (build.empty()) build = sanitizeNamePart(config::BuildNumber);
  if (build.empty()) build = "nobuild";
  return fmt::format("{}-{}-{}{}", node, build, UtcStamp(Deps().clock->Now()),
                     kind == "doctor" ? ".doctor.txt.gz" : ".log.gz");
}

common::Result<std::string> putDrop(const std::string& name, std::string body) {
  const SupportDeps d = Deps();
  netwk::HttpRequest req;
  req.method = "PUT";
  req.url = d.dropBase + name;
  if (auto parts = netwk::SplitUrl(req.url); !parts) return parts.error();
  req.headers = {{"Content-Type", "application/gzip"},
                 {"User-Agent", "Lumarest-Client/" + std::string(TrimSpace(config::BuildVersion))}};
  req.body = std::move(body);
  req.timeout = kDropTimeout;
  req.maxBody = kDropReplyMax;
  req.keepPrefix = true;
  auto resp = d.client(kDropTimeout)->Do(req);
  if (!resp) return resp.error();
  std::string text(TrimSpace(resp->body));
  if (resp->status == 200) return text;
  std::string status = std::to_string(resp->status);
  if (!resp->reason.empty()) status += " " + resp->reason;
  return common::Error(status + ": " + text);
}

common::Status HandleDoctorCmd(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "send") return HandleDoctorSend({args.begin() + 1, args.end()});
  return HandleDoctor(args);
}

common::Status HandleDoctorSend(const std::vector<std::string>&) {
  const SupportDeps d = Deps();
  Out() << "Running lumarest doctor...\n" << std::flush;
  const std::string report = d.report(doctor::kReportTimeout);
  auto gz = GzipText(report);
  if (!gz) return gz.error().Wrap("doctor send: compressing");
  const std::string name = logSendName("doctor");
  Out() << fmt::format("Sending the doctor report ({} KB gzipped) as {}\n", KB(*gz), name) << std::flush;
  auto reply = putDrop(name, std::move(*gz));
  if (!reply) return reply.error().Wrap("doctor send");
  Out() << fmt::format("Drop server: {}\n", *reply);
  return {};
}

common::Status HandleLogSend(const std::vector<std::string>& args) {
  int count = kLogSendDefaultLines;
  if (!args.empty()) {
    const std::string_view word = TrimSpace(args[0]);
    long long n = 0;
    bool ok = !word.empty() && word.size() <= 12;
    for (char c : word) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (!ok || n < 1) return common::Error("log send: expected a line count, got " + common::Quote(args[0]));
    count = n > kLogSendMaxLines ? kLogSendMaxLines : static_cast<int>(n);
  }
  const std::string path = config::Dirs().agentLogFile;
  std::vector<std::string> lines = util::TailFile(path, count, Out());
  std::erase_if(lines, [](const std::string& l) { return TrimSpace(l).empty(); });
  if (lines.empty()) return common::Error("log send: " + path + " is empty or unreadable");
  auto gz = GzipLines(lines);
  if (!gz) return gz.error().Wrap("log send: compressing");
  const std::size_t sent = lines.size();
  lines = {};
  const std::string name = logSendName("log");
  Out() << fmt::format("Sending {} lines ({} KB gzipped) as {}\n", sent, KB(*gz), name) << std::flush;
  auto reply = putDrop(name, std::move(*gz));
  if (!reply) return reply.error().Wrap("log send");
  Out() << fmt::format("Drop server: {}\n", *reply);
  return {};
}

}  // namespace lumarest::handlers
