#include "intern/peerstate/webhooks.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/json-record.h"

namespace lumarest::peerstate {

namespace {

constexpr const char* kArea = "conn";

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::unique_ptr<netwk::HttpClient> DefaultClient(std::chrono::milliseconds limit) {
  // Webhooks are the user's own destinations: reached like any other program on this host would.
  return netwk::NewHttpClient(
      netwk::HttpClientOptions{.timeout = limit, .dialTimeout = limit, .serverDial = false, .network = "tcp"});
}

}  // namespace

std::string normalizeNodeType(std::string_view type) {
  std::string t = Trim(type);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t == "edge") return "edgenode";
  return t;
}

bool wantsNodeType(std::string_view types, std::string_view deviceType) {
  const std::string want = normalizeNodeType(deviceType);
  if (want.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto comma = types.find(',', start);
    if (normalizeNodeType(types.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)) ==
        want)
      return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

std::string WebhookLogURL(std::string_view url) {
  auto parts = netwk::SplitUrl(url);
  if (!parts || parts->host.empty()) return "(invalid URL)";
  const bool v6 = parts->host.find(':') != std::string::npos;
  return parts->scheme + "://" + (v6 ? "[" + parts->host + "]" : parts->host);
}

std::string FormatTimeLocal(common::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &secs) != 0) return models::json::FormatTime(t);
  const std::time_t wall = _mkgmtime(&local);
#else
  if (!localtime_r(&secs, &local)) return models::json::FormatTime(t);
  const std::time_t wall = timegm(&local);
#endif
  const long offset = static_cast<long>(wall - secs);  // seconds east of UTC
  std::string text = models::json::FormatTime(t + std::chrono::seconds(offset));
  if (offset == 0 || text.empty() || text.back() != 'Z') return text;
  text.pop_back();
  const long mins = (offset < 0 ? -offset : offset) / 60;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', mins / 60, mins % 60);
}

common::Result<std::string> EncodeAlert(const models::Alert& alert) {
  try {
    models::json::Json j = models::json::Encode(alert);
    j["Created"] = FormatTimeLocal(alert.Created);
    return j.dump(1, ' ');
  } catch (const std::exception& e) {
    return common::Error(models::json::ParseErrorText(e));
  }
}

Webhooks::Webhooks(std::chrono::milliseconds limit, ClientFactory client)
    : limit_(limit), client_(client ? std::move(client) : ClientFactory(DefaultClient)) {}

common::Status Webhooks::postAlert(const std::string& url, const std::string& apiKey, const std::string& body) const {
  const std::string shown = WebhookLogURL(url);
  auto parts = netwk::SplitUrl(url);
  if (!parts) {
    // The parser's own text may quote the whole URL.
    const common::Error cause(parts.error().Message().rfind("missing scheme", 0) == 0 ? "missing protocol scheme"
                                                                                      : parts.error().Message(),
                              common::ErrorKind::kInvalid);
    logging::Errorf(kArea, "creating request for {}: {}", shown, cause.Message());
    return cause;
  }
  if (!apiKey.empty() && parts->scheme == "http" && !netwk::CheckSecureServerUrl(url).ok()) {
    const common::Error refused(fmt::format("webhook {}: an API key needs an https URL", shown),
                                common::ErrorKind::kDenied);
    logging::Errorf(kArea, "{}", refused.Message());
    return refused;
  }

  netwk::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.timeout = limit_;
  req.dialTimeout = limit_;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!apiKey.empty()) req.headers.emplace_back("X-API-KEY", apiKey);
  req.headers.emplace_back("User-Agent", "Lumarest-Client/" + Trim(config::BuildVersion));

  const auto deadline = std::chrono::steady_clock::now() + limit_;
  auto client = client_(limit_);
  auto resp = client->Do(req);
  if (!resp) {
    logging::Errorf(kArea, "executing request for {}: {}", shown, resp.error().Message());
    return resp.error();
  }
  if (std::chrono::steady_clock::now() > deadline) {
    logging::Errorf(kArea, "request to {} timed out", shown);
    return common::Error("context deadline exceeded", common::ErrorKind::kTimeout);
  }
  if (resp->status != 200) {
    logging::Errorf(kArea, "non-200 status code from {}: {}", shown, resp->status);
    return common::Error(fmt::format("HTTP {}", resp->status));
  }
  return {};
}

int Webhooks::sendAlert(bool enabled, const std::vector<models::Webhook>& webhooks, const std::string& deviceType,
                        const models::Alert& alert, std::stop_token stop) const {
  if (!enabled || webhooks.empty()) return 0;
  auto body = EncodeAlert(alert);
  if (!body) {
    logging::Errorf(kArea, "Failed to marshal alert: {}", body.error().Message());
    return 0;
  }
  int posted = 0;
  for (const auto& w : webhooks) {
    if (stop.stop_requested()) break;
    if (w.URL.empty() || !wantsNodeType(w.NodeTypes, deviceType)) continue;
    // Failures are logged by the post; a refused one never left this host.
    auto st = postAlert(w.URL, w.APIKey, *body);
    if (st.ok() || !st.error().Is(common::ErrorKind::kDenied)) ++posted;
  }
  return posted;
}

std::vector<common::Status> Webhooks::TestWebhooks(const std::vector<models::Webhook>& webhooks,
                                                   const std::string& sourceID, const std::string& sourceName) const {
  models::Alert alert = models::NewAlert();
  alert.Event = kEventTest;
  alert.SourceID = sourceID;
  alert.SourceName = sourceName;
  alert.Short = fmt::format("Test alert from {}", sourceName);
  alert.Message = fmt::format("This is a test of the Lumarest alerts webhook from {}.", sourceName);
  auto body = EncodeAlert(alert);
  std::vector<common::Status> out;
  out.reserve(webhooks.size());
  for (const auto& w : webhooks) {
    if (!body) {
      out.emplace_back(body.error());
      continue;
    }
    out.push_back(postAlert(w.URL, w.APIKey, *body));
  }
  return out;
}

std::vector<common::Status> TestWebhooks(const std::vector<models::Webhook>& webhooks, const std::string& sourceID,
                                         const std::string& sourceName) {
  return Webhooks().TestWebhooks(webhooks, sourceID, sourceName);
}

}  // namespace lumarest::peerstate
