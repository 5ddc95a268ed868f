// WinHTTP behind the HttpClient interface; decompression stays off so that callers see the body
// as sent, and redirects are answered to the caller, never followed.
//
// https through the server dialler: WinHTTP has no way to be told which address to connect to,
// and connecting it to an IP literal would lose the server name for SNI and for its certificate
// check. So WinHTTP is pointed at a one-connection CONNECT relay on 127.0.0.1 that this request
// owns: the relay dials the address the dialler chose (host cache, IPv4-only rule, bypass hook on
// its own socket), and WinHTTP runs TLS through it end to end with the real host name, checking
// the certificate chain and name itself before any request byte (the token included) is sent.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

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

std::mutex testRootMu;
std::string testRootDer;

std::string TestRoot() {
  std::lock_guard lock(testRootMu);
  return testRootDer;
}

// The server's certificate was issued (signed) by the test root.
common::Status CheckIssuedByTestRoot(HINTERNET request, const std::string& der) {
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof server;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server)
    return common::Error("read server certificate: WinHTTP error " + std::to_string(GetLastError()));
  PCCERT_CONTEXT root = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()));
  const bool ok = root && CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                                            const_cast<CERT_CONTEXT*>(server),
                                                            CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                                            const_cast<CERT_CONTEXT*>(root), 0, nullptr);
  if (root) CertFreeCertificateContext(root);
  CertFreeCertificateContext(server);
  if (!ok) return common::Error("server certificate is not issued by the trusted root");
  return common::Ok();
}

int Millis(std::chrono::milliseconds d) { return static_cast<int>(std::max<std::int64_t>(1, d.count())); }

// One tunnelled connection for one request, on a task the request owns and joins.
class ConnectRelay {
 public:
  ConnectRelay(std::string expectHostPort, std::vector<std::string> targets, std::string network,
               std::chrono::milliseconds dialLimit, Clock::time_point deadline)
      : expect_(std::move(expectHostPort)), targets_(std::move(targets)), network_(std::move(network)),
        dialLimit_(dialLimit), deadline_(deadline) {}
  ~ConnectRelay() {
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    if (wsa_) WSACleanup();
  }

  common::Status Listen() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return common::Error("relay: WSAStartup failed");
    wsa_ = true;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener_ == INVALID_SOCKET) return SockError("relay: socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return SockError("relay: listen");
    port_ = ntohs(a.sin_port);
    task_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
    return common::Ok();
  }
  int Port() const { return port_; }
  // The dial failure, once the request has given up; read after Stop().
  std::optional<common::Error> DialError() {
    Stop();
    return dialError_;
  }
  void Stop() {
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
  }
  ConnectRelay(const ConnectRelay&) = delete;
  ConnectRelay& operator=(const ConnectRelay&) = delete;

 private:
  static common::Error SockError(const std::string& step, int code = WSAGetLastError()) {
    auto kind = common::ErrorKind::kOther;
    if (code == WSAECONNREFUSED) kind = common::ErrorKind::kRefused;
    else if (code == WSAETIMEDOUT) kind = common::ErrorKind::kTimeout;
    return common::Error(step + ": " + platform::SystemMessage(static_cast<DWORD>(code)), kind);
  }

  // Waits until s is readable (or writable), the stop or the deadline; false on either of the latter.
  static bool WaitFor(SOCKET s, bool write, const std::stop_token& stop, Clock::time_point until) {
    while (!stop.stop_requested() && Clock::now() < until) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s, &set);
      fd_set err;
      FD_ZERO(&err);
      FD_SET(s, &err);
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
      timeval tv{0, static_cast<long>(std::clamp<std::int64_t>(left.count(), 0, 100000))};
      int n = select(0, write ? nullptr : &set, write ? &set : nullptr, &err, &tv);
      if (n > 0) return true;
      if (n < 0) return false;
    }
    return false;
  }

  SOCKET Dial(const std::stop_token& stop) {
    for (const auto& t : targets_) {
      std::string h, p;
      if (!SplitHostPort(t, h, p)) continue;
      addrinfo hints{};
      hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* ai = nullptr;
      if (getaddrinfo(h.c_str(), p.c_str(), &hints, &ai) != 0 || !ai) continue;
      SOCKET s = socket(ai->ai_family, SOCK_STREAM, IPPROTO_TCP);
      if (s == INVALID_SOCKET) {
        freeaddrinfo(ai);
        dialError_ = SockError("dial " + network_ + " " + t);
        continue;
      }
      BypassDialControl(network_, t);
      u_long nb = 1;
      ioctlsocket(s, FIONBIO, &nb);
      int rc = connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
      freeaddrinfo(ai);
      int code = rc == 0 ? 0 : WSAGetLastError();
      if (code == WSAEWOULDBLOCK) {
        const auto until = std::min(deadline_, Clock::now() + dialLimit_);
        if (WaitFor(s, true, stop, until)) {
          int soErr = 0, len = sizeof soErr;
          getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
          code = soErr;
        } else {
          code = WSAETIMEDOUT;
        }
      }
      if (code == 0) {
        nb = 0;
        ioctlsocket(s, FIONBIO, &nb);
        return s;
      }
      dialError_ = SockError("dial " + network_ + " " + t, code);
      closesocket(s);
    }
    if (!dialError_) dialError_ = common::Error("dial " + network_ + ": no address to dial");
    return INVALID_SOCKET;
  }

  static bool SendAll(SOCKET s, const char* data, int n) {
    while (n > 0) {
      int w = send(s, data, n, 0);
      if (w <= 0) return false;
      data += w;
      n -= w;
    }
    return true;
  }

  void Serve(std::stop_token stop) {
    if (!WaitFor(listener_, false, stop, deadline_)) return;
    SOCKET client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    SOCKET server = INVALID_SOCKET;
    // The CONNECT request: one line naming the host we expect, then headers, within 8 KiB.
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      if (!WaitFor(client, false, stop, deadline_)) break;
      int n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string want = "CONNECT " + expect_ + " HTTP/1.";
    if (head.find("\r\n\r\n") == std::string::npos || head.compare(0, want.size(), want) != 0 ||
        head.find("\r\n\r\n") + 4 != head.size()) {
      const char* bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      SendAll(client, bad, static_cast<int>(std::strlen(bad)));
    } else if ((server = Dial(stop)) == INVALID_SOCKET) {
      const char* bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      SendAll(client, bad, static_cast<int>(std::strlen(bad)));
    } else {
      const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (SendAll(client, ok, static_cast<int>(std::strlen(ok)))) Pump(client, server, stop);
    }
    if (server != INVALID_SOCKET) closesocket(server);
    shutdown(client, SD_BOTH);
    closesocket(client);
  }

  // Bytes both ways until either side ends, the request gives up or its deadline passes.
  void Pump(SOCKET a, SOCKET b, const std::stop_token& stop) {
    char buf[16384];
    while (!stop.stop_requested() && Clock::now() < deadline_) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(a, &set);
      FD_SET(b, &set);
      timeval tv{0, 100000};
      int n = select(0, &set, nullptr, nullptr, &tv);
      if (n < 0) return;
      for (SOCKET from : {a, b}) {
        if (!FD_ISSET(from, &set)) continue;
        int got = recv(from, buf, sizeof buf, 0);
        if (got <= 0) return;
        if (!SendAll(from == a ? b : a, buf, got)) return;
      }
    }
  }

  std::string expect_;
  std::vector<std::string> targets_;
  std::string network_;
  std::chrono::milliseconds dialLimit_;
  Clock::time_point deadline_;
  bool wsa_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::optional<common::Error> dialError_;
  std::jthread task_;
};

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

    // Plain http goes to the address the dialler picked; https through the relay (above).
    std::string connectHost = parts->host;
    std::unique_ptr<ConnectRelay> relay;
    if (options_.serverDial) {
      auto targets = DialTargets(options_.network, JoinHostPort(parts->host, parts->port));
      if (!targets) return targets.error();
      std::string h, p;
      if (parts->scheme == "http") {
        BypassDialControl(options_.network, targets->front());
        if (SplitHostPort(targets->front(), h, p)) connectHost = h;
      } else {
        relay = std::make_unique<ConnectRelay>(JoinHostPort(parts->host, parts->port), *targets, options_.network,
                                               dialLimit, deadline);
        if (auto st = relay->Listen(); !st) return st.error();
      }
    }

    std::wstring proxy;
    if (relay) proxy = L"127.0.0.1:" + std::to_wstring(relay->Port());
    Handle session(relay ? WinHttpOpen(L"Lumarest", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                       WINHTTP_NO_PROXY_BYPASS, 0)
                         : WinHttpOpen(L"Lumarest", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.h) return LastError("open session");
    WinHttpSetTimeouts(session.h, Millis(dialLimit), Millis(dialLimit), Millis(limit), Millis(limit));
    // A failure inside WinHTTP after the relay could not dial reads as the dial's own error.
    auto fail = [&](const std::string& step) -> common::Error {
      common::Error e = LastError(step);
      if (relay)
        if (auto dialErr = relay->DialError()) return *dialErr;
      return e;
    };
    Handle conn(WinHttpConnect(session.h, platform::Widen(connectHost).c_str(),
                               static_cast<INTERNET_PORT>(std::stoi(parts->port)), 0));
    if (!conn.h) return fail("connect");
    const DWORD flags = parts->scheme == "https" ? WINHTTP_FLAG_SECURE : 0;
    Handle request(WinHttpOpenRequest(conn.h, platform::Widen(req.method).c_str(), platform::Widen(parts->target).c_str(),
                                      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request.h) return LastError("open request");
    DWORD disable = WINHTTP_DISABLE_KEEP_ALIVE | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    // The session's limits leave the wait for the reply's headers at WinHTTP's own default.
    DWORD headersLimit = Millis(limit);
    WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headersLimit, sizeof headersLimit);
    const std::string testRoot = parts->scheme == "https" ? TestRoot() : std::string();
    if (!testRoot.empty()) {
      DWORD sec = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      if (!WinHttpSetOption(request.h, WINHTTP_OPTION_SECURITY_FLAGS, &sec, sizeof sec))
        return LastError("set security flags");
    }
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
      return LastError("turn off redirects");

    std::wstring headers;
    const bool defaultPort = (parts->scheme == "https" && parts->port == "443") || (parts->scheme == "http" && parts->port == "80");
    if (connectHost != parts->host)
      headers += L"Host: " + platform::Widen(defaultPort ? parts->host : parts->host + ":" + parts->port) + L"\r\n";
    for (const auto& [k, v] : req.headers) headers += platform::Widen(k) + L": " + platform::Widen(v) + L"\r\n";
    if (!WinHttpSendRequest(request.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L),
                            req.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data()),
                            static_cast<DWORD>(req.body.size()), static_cast<DWORD>(req.body.size()), 0))
      return fail("send request");
    if (!testRoot.empty())
      if (auto st = CheckIssuedByTestRoot(request.h, testRoot); !st) return st.error();
    if (!WinHttpReceiveResponse(request.h, nullptr)) return fail("receive response");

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
        std::size_t pos = text.find("\r\n");  // the status line: "HTTP/1.1 413 Request Entity Too Large"
        if (auto sp = text.find(' '); sp != std::string::npos && sp < pos)
          if (auto sp2 = text.find(' ', sp + 1); sp2 != std::string::npos && sp2 < pos)
            out.reason = text.substr(sp2 + 1, pos - sp2 - 1);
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
    if (req.bodySink) {
      if (out.status / 100 != 2) return out;
      if (auto st = ReadToSink(request.h, req, deadline, out); !st) return st.error();
      return out;
    }
    for (;;) {
      if (Clock::now() >= deadline) return common::Error("read body: i/o timeout", common::ErrorKind::kTimeout);
      DWORD avail = 0;
      if (!WinHttpQueryDataAvailable(request.h, &avail)) return LastError("read body");
      if (avail == 0) break;
      const std::size_t at = out.body.size();
      if (at >= req.maxBody) {  // more is coming than the caller takes
        if (!req.keepPrefix) return BodyTooLarge(req.maxBody);
        out.truncated = true;
        break;
      }
      const auto want = static_cast<DWORD>(std::min<std::size_t>(avail, req.maxBody - at));
      out.body.resize(at + want);
      DWORD got = 0;
      if (!WinHttpReadData(request.h, out.body.data() + at, want, &got)) return LastError("read body");
      out.body.resize(at + got);
      if (got == 0) break;
    }
    return out;
  }

 private:
  // The body through the request's sink, a bounded piece at a time.
  static common::Status ReadToSink(HINTERNET request, const HttpRequest& req, Clock::time_point deadline,
                                   HttpResponse& out) {
    std::vector<char> piece(256 * 1024);
    std::size_t total = 0;
    for (;;) {
      if (Clock::now() >= deadline) return common::Error("read body: i/o timeout", common::ErrorKind::kTimeout);
      DWORD got = 0;
      if (!WinHttpReadData(request, piece.data(), static_cast<DWORD>(piece.size()), &got)) return LastError("read body");
      if (got == 0) return common::Ok();
      std::size_t n = got;
      const bool over = n > req.maxBody - total;
      if (over) n = req.maxBody - total;
      if (n > 0)
        if (auto st = req.bodySink(std::string_view(piece.data(), n)); !st) return st;
      total += n;
      if (over) {
        if (!req.keepPrefix) return BodyTooLarge(req.maxBody);
        out.truncated = true;
        return common::Ok();
      }
    }
  }

  HttpClientOptions options_;
};

}  // namespace

void SetTrustedRootForTest(std::string der) {
  std::lock_guard lock(testRootMu);
  testRootDer = std::move(der);
}

std::string TrustedRootForTest() { return TestRoot(); }

std::unique_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options) {
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace lumarest::netwk
