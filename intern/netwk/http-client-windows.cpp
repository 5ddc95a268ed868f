// WinHTTP behind the HttpClient interface. Certificate checks are WinHTTP's own (the system
// store); decompression stays off so that callers see the body as sent.
#include <windows.h>
#include <winhttp.h>

#include <chrono>

#include "intern/netwk/dial.h"
#include "intern/netwk/http-client.h"
#include "intern/platform/wide.h"

namespace lumarest::netwk {

namespace {

using Clock = std::chrono::steady_clock;

struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET v) : h(v) {}
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

common::Error LastError(const std::string& step) {
  const DWORD code = GetLastError();
  auto kind = common::ErrorKind::kOther;
  if (code == ERROR_WINHTTP_TIMEOUT) kind = common::ErrorKind::kTimeout;
  else if (code == ERROR_WINHTTP_CANNOT_CONNECT) kind = common::ErrorKind::kRefused;
  else if (code == ERROR_WINHTTP_CONNECTION_ERROR) kind = common::ErrorKind::kClosed;
  return common::Error(step + ": WinHTTP error " + std::to_string(code), kind);
}

int Millis(std::chrono::milliseconds d) { return static_cast<int>(std::max<std::int64_t>(1, d.count())); }

class WinHttpClient : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientOptions options) : options_(options) {}

  common::Result<HttpResponse> Do(const HttpRequest& req) override {
    auto parts = SplitUrl(req.url);
    if (!parts) return parts.error();
    if (parts->scheme != "http" && parts->scheme != "https")
      return common::Error("unsupported protocol scheme \"" + parts->scheme + "\"", common::ErrorKind::kInvalid);
    const auto limit = std::min(req.timeout, options_.timeout);
    const auto dialLimit = std::min(req.dialTimeout, options_.dialTimeout);
    const auto deadline = Clock::now() + limit;

    // Plain http goes to the address the dialler picked; https keeps the name for the
    // certificate check and lets WinHTTP resolve it.
    std::string connectHost = parts->host;
    if (options_.serverDial) {
      auto targets = DialTargets(options_.network, JoinHostPort(parts->host, parts->port));
      if (!targets) return targets.error();
      BypassDialControl(options_.network, targets->front());
      std::string h, p;
      if (parts->scheme == "http" && SplitHostPort(targets->front(), h, p)) connectHost = h;
    }

    Handle session(WinHttpOpen(L"Lumarest", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.h) return LastError("open session");
    WinHttpSetTimeouts(session.h, Millis(dialLimit), Millis(dialLimit), Millis(limit), Millis(limit));
    Handle conn(WinHttpConnect(session.h, platform::Widen(connectHost).c_str(),
                               static_cast<INTERNET_PORT>(std::stoi(parts->port)), 0));
    if (!conn.h) return LastError("connect");
    const DWORD flags = parts->scheme == "https" ? WINHTTP_FLAG_SECURE : 0;
    Handle request(WinHttpOpenRequest(conn.h, platform::Widen(req.method).c_str(), platform::Widen(parts->target).c_str(),
                                      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request.h) return LastError("open request");
    DWORD disable = WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);

    std::wstring headers;
    const bool defaultPort = (parts->scheme == "https" && parts->port == "443") || (parts->scheme == "http" && parts->port == "80");
    if (connectHost != parts->host)
      headers += L"Host: " + platform::Widen(defaultPort ? parts->host : parts->host + ":" + parts->port) + L"\r\n";
    for (const auto& [k, v] : req.headers) headers += platform::Widen(k) + L": " + platform::Widen(v) + L"\r\n";
    if (!WinHttpSendRequest(request.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L),
                            req.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data()),
                            static_cast<DWORD>(req.body.size()), static_cast<DWORD>(req.body.size()), 0))
      return LastError("send request");
    if (!WinHttpReceiveResponse(request.h, nullptr)) return LastError("receive response");

    HttpResponse out;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
      return LastError("read status");
    out.status = static_cast<int>(status);
    DWORD hsize = 0;
    WinHttpQueryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &hsize,
                        WINHTTP_NO_HEADER_INDEX);
    if (hsize > 0) {
      std::wstring raw(hsize / sizeof(wchar_t), L'\0');
      if (WinHttpQueryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &hsize,
                              WINHTTP_NO_HEADER_INDEX)) {
        const std::string text = platform::Narrow(raw);
        std::size_t pos = text.find("\r\n");  // skip the status line
        while (pos != std::string::npos && pos + 2 < text.size()) {
          const std::size_t start = pos + 2;
          pos = text.find("\r\n", start);
          const std::string line = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
          const auto colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          out.headers.emplace_back(line.substr(0, colon), value);
        }
      }
    }
    for (;;) {
      if (Clock::now() >= deadline) return common::Error("read body: i/o timeout", common::ErrorKind::kTimeout);
      DWORD avail = 0;
      if (!WinHttpQueryDataAvailable(request.h, &avail)) return LastError("read body");
      if (avail == 0) break;
      const std::size_t at = out.body.size();
      out.body.resize(at + avail);
      DWORD got = 0;
      if (!WinHttpReadData(request.h, out.body.data() + at, avail, &got)) return LastError("read body");
      out.body.resize(at + got);
      if (got == 0) break;
    }
    return out;
  }

 private:
  HttpClientOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options) {
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace lumarest::netwk
