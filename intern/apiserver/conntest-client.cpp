#include "intern/apiserver/conntest-client.h"

#include <atomic>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"

namespace lumarest::apiserver {

namespace {

constexpr std::size_t kMaxReplyBytes = 4 * 1024;
std::atomic<std::int64_t> requestTimeoutMs{std::chrono::milliseconds(kConnTestRequestTimeout).count()};

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

void TraceOutcome(const std::string& host, const ConnTestResult& r) {
  if (!r.error.ok()) {
    logging::Tracef("conn", "conntest - {} - request failed: {}", host, r.error.Message());
  } else if (r.response) {
    logging::Tracef("conn", "conntest - {} - response received (Status={}, Message={}, GUID={})", host,
                    r.response->Status, r.response->Message, r.response->GUID);
  }
}

}  // namespace

void SetConnTestTimeoutForTest(std::chrono::milliseconds timeout) {
  requestTimeoutMs = (timeout.count() > 0 ? timeout : std::chrono::milliseconds(kConnTestRequestTimeout)).count();
}

ConnTestResult RequestConnTest(const std::string& host, std::int64_t port, std::chrono::milliseconds timeout,
                               const ConnTestRequest& request, netwk::HttpClient* client) {
  ConnTestResult out;
  const std::string url = "http://" + host + ":" + std::to_string(port) + "/conntest";
  if (auto parts = netwk::SplitUrl(url); !parts) {
    out.error = parts.error().Wrap("creating request");
    return out;
  }
  std::unique_ptr<netwk::HttpClient> own;
  if (!client) {
    own = netwk::NewHttpClient(
        netwk::HttpClientOptions{.timeout = timeout, .dialTimeout = timeout, .serverDial = false, .network = "tcp4"});
    client = own.get();
  }
  netwk::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = EncodeConnTestRequest(request);
  req.timeout = timeout;
  req.dialTimeout = timeout;
  req.maxBody = kMaxReplyBytes;
  req.headers = {{"Content-Type", "application/json"},
                 {"Content-Length", std::to_string(req.body.size())},
                 {"Connection", "close"},
                 {"User-Agent", "Lumarest-Client/" + Trim(config::BuildVersion)}};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto resp = client->Do(req);
  if (!resp) {
    out.error = resp.error().Wrap("executing request");
    return out;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    out.error = common::Error("request timed out", common::ErrorKind::kTimeout);
    return out;
  }
  const std::string body = Trim(resp->body);
  if (body.empty()) {
    out.error = common::Error("decoding response: EOF", common::ErrorKind::kClosed);
    return out;
  }
  if (body.size() > kMaxReplyBytes) {
    out.error = common::Error("decoding response: reply of " + std::to_string(body.size()) + " bytes is too large",
                              common::ErrorKind::kInvalid);
    return out;
  }
  auto decoded = DecodeConnTestResponse(body, kMaxReplyBytes);
  if (!decoded) {
    // A peer without the exchange answers every path with its identity text.
    out.error = common::Error("peer appears to be running older software without bilateral testing support",
                              common::ErrorKind::kInvalid);
    return out;
  }
  out.response = std::move(*decoded);
  if (resp->status != 200)
    out.error = common::Error("non-200 status code: " + std::to_string(resp->status) +
                              ", message: " + out.response->Message);
  return out;
}

ConnTestResult EnableTest(const std::string& host, std::int64_t port, const std::string& nodeID,
                          const std::string& guid, const std::string& testType, std::int64_t duration) {
  logging::Tracef("conn", "conntest - {} - sending bilateral request (NodeID={}, GUID={}, TestType={}, Duration={})",
                  host, nodeID, guid, testType, duration);
  ConnTestRequest r{.NodeID = nodeID, .GUID = guid, .TestType = testType, .Enable = true, .Duration = duration};
  auto out = RequestConnTest(host, port, std::chrono::milliseconds(requestTimeoutMs.load()), r);
  TraceOutcome(host, out);
  return out;
}

ConnTestResult DisableTest(const std::string& host, std::int64_t port, const std::string& nodeID,
                           const std::string& guid, const std::string& testType) {
  logging::Tracef("conn", "conntest - {} - sending success notification (NodeID={}, GUID={}, TestType={})", host,
                  nodeID, guid, testType);
  ConnTestRequest r{.NodeID = nodeID, .GUID = guid, .TestType = testType, .Enable = false};
  auto out = RequestConnTest(host, port, std::chrono::milliseconds(requestTimeoutMs.load()), r);
  TraceOutcome(host, out);
  return out;
}

}  // namespace lumarest::apiserver
