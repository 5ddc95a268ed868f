#include "cmd/lumarest/daemon/vdev/server-request.h"

#include <nlohmann/json.hpp>

#include "intern/common/bounded-json.h"
#include "intern/common/mask.h"
#include "intern/config/paths.h"

namespace lumarest::daemonvdev {

namespace {

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

bool IsDottedIPv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) value = value * 10 + (text[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    if (++parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

common::Result<netwk::HttpResponse> PostToServer(const models::Config& cfg, const std::string& path,
                                                 std::map<std::string, std::string> members,
                                                 std::chrono::milliseconds timeout, const ClientFactory& newClient) {
  members["GUID"] = cfg.GUID;
  nlohmann::json body = nlohmann::json::object();
  for (auto& [k, v] : members) body[k] = std::move(v);
  netwk::HttpRequest req;
  req.method = "POST";
  try {
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return common::Error("encoding request: " + common::JsonErrorText(e), common::ErrorKind::kInvalid);
  }
  std::string server = cfg.ConfigServer;
  if (!server.empty() && server.back() == '/') server.pop_back();
  req.url = server + path;
  if (auto st = netwk::CheckSecureServerUrl(req.url); !st.ok()) return st.error().Wrap("creating request");
  req.headers = {{"Authorization", "Bearer " + cfg.AuthToken},
                 {"X-Lumarest-User", cfg.Username},
                 {"Content-Type", "application/json"},
                 {"User-Agent", "Lumarest-Client/" + Trim(config::BuildVersion)}};
  req.timeout = timeout;
  req.dialTimeout = std::min<std::chrono::milliseconds>(timeout / 2, std::chrono::seconds(10));
  auto client = newClient(timeout);
  if (!client) return common::Error("creating request: no HTTP client");
  auto resp = client->Do(req);
  if (!resp) return resp.error().Wrap("request failed");
  return resp;
}

common::Error StatusError(const netwk::HttpResponse& resp, const std::string& token) {
  return common::Error("server returned " + std::to_string(resp.status) + ": " +
                       common::MaskedPrefix(resp.body, kMaxErrorBody, token));
}

common::Result<Allocation> ParseAllocation(const std::string& body) {
  auto parsed = common::ParseJson(body, {.maxBytes = common::kMaxSmallReplyJson, .maxDepth = 8});
  if (!parsed) return parsed.error().Wrap("parsing response");
  if (!parsed->is_object()) return common::Error("parsing response: reply is not an object", common::ErrorKind::kInvalid);
  Allocation a;
  std::string error;
  const std::pair<const char*, std::string*> members[] = {
      {"Error", &error}, {"SecureIP", &a.SecureIP}, {"Name", &a.Name}, {"Description", &a.Description}};
  for (const auto& [key, out] : members) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string())
      return common::Error(std::string("parsing response: \"") + key + "\" is not a text", common::ErrorKind::kInvalid);
    *out = it->get<std::string>();
  }
  if (!error.empty()) return common::Error("server error: " + error);
  if (!IsDottedIPv4(a.SecureIP))
    return common::Error("parsing response: no valid SecureIP in the reply", common::ErrorKind::kInvalid);
  return a;
}

common::Result<Allocation> allocateVDevOnServer(const models::Config& cfg, const std::string& name,
                                                const std::string& description, const ClientFactory& newClient) {
  auto resp = PostToServer(cfg, kAllocatePath, {{"Name", name}, {"Description", description}}, kAllocateTimeout,
                           newClient);
  if (!resp) return resp.error();
  if (resp->status != 200) return StatusError(*resp, cfg.AuthToken);
  return ParseAllocation(resp->body);
}

common::Status updateVDevOnServer(const models::Config& cfg, const std::string& secureIP, const std::string& name,
                                  const std::string& description, const ClientFactory& newClient) {
  auto resp = PostToServer(cfg, kUpdatePath, {{"SecureIP", secureIP}, {"Name", name}, {"Description", description}},
                           kUpdateTimeout, newClient);
  if (!resp) return resp.error();
  if (resp->status != 200) return StatusError(*resp, cfg.AuthToken);
  return {};
}

common::Status deallocateVDevOnServer(const models::Config& cfg, const std::string& secureIP,
                                      const ClientFactory& newClient) {
  auto resp = PostToServer(cfg, kDeallocatePath, {{"SecureIP", secureIP}}, kDeallocateTimeout, newClient);
  if (!resp) return resp.error();
  if (resp->status != 200 && resp->status != 404) return StatusError(*resp, cfg.AuthToken);
  return {};
}

}  // namespace lumarest::daemonvdev
