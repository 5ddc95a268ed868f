#pragma once
// The web host's rules, apart from the web engine: what the page may load, where it may go, how
// its call messages are read and answered, and how events wait for the page's ready note.
//
// The page's side (page-shim.js): window.webkit.messageHandlers.lm.postMessage({id, m, a}) with a
// reply; m names a CallTable entry, a is the argument list. The reply is the result as JSON text
// (the shim parses it), or an error whose text the promise rejects with. "lm.ready" is the ready
// note; events are delivered as __lm.emit(name, payload) only after it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/lumarest-ui/app/calls.h"
#include "intern/common/result.h"
#include "intern/common/task.h"

namespace lumarest::app {

inline constexpr const char* kScheme = "lumarest";
inline constexpr const char* kAppOrigin = "lumarest://app/";
inline constexpr const char* kMessageHandler = "lm";
inline constexpr const char* kReadyNote = "lm.ready";
inline constexpr std::size_t kMaxPageMessage = 1u << 20;
inline constexpr std::size_t kMaxQueuedEvents = 256;
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'none'";

struct BundleFile {
  std::string_view path;  // relative, with '/' separators: "index.html", "_app/x.js"
  std::string_view data;
};

struct Asset {
  int status = 200;  // 200, 403 or 404
  std::string mime;
  std::string_view body;
  bool html = false;  // carries the CSP header
};
// The page's shim (page-shim.js), compiled in.
std::span<const BundleFile> PageShim();

// A lumarest://app/ address to a bundle file: the path's last segment without a dot gets
// index.html (the page routes itself); ".." and other hosts or schemes are refused.
Asset ResolveAsset(std::span<const BundleFile> bundle, std::string_view uri);
// Whether the page may navigate there (only inside lumarest://app/).
bool AllowedNavigation(std::string_view uri);
// Whether the system browser may be sent there (http and https only, no spaces or controls).
bool AllowedBrowserURL(std::string_view url);

struct PageMessage {
  std::int64_t id = 0;
  std::string method;
  nlohmann::json args = nlohmann::json::array();
};
// The page's message as JSON text, through the bounded reader: an object with a number "id", a
// text "m" and an array "a" (absent: no arguments).
common::Result<PageMessage> ParsePageMessage(std::string_view json);

// Runs calls on a few owned workers; a call over the queue's bound is refused at once.
class CallPool {
 public:
  using Reply = std::function<void(bool ok, std::string text)>;
  CallPool(const CallTable& table, int workers = 4, std::size_t maxQueued = 64);
  ~CallPool();
  // reply runs on a worker (or at once for a refusal): the result as JSON text, or the error.
  void Submit(PageMessage message, Reply reply);
  void Stop();

 private:
  void Work(std::stop_token stop);
  const CallTable& table_;
  std::size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<PageMessage, Reply>> queue_;
  common::TaskGroup workers_;
};

// Scripts that wait for the page's ready note, in order; a new page load waits again.
class EventQueue {
 public:
  // The script to run now, or empty when it was queued.
  std::string Push(std::string_view name, const nlohmann::json& payload);
  // The ready note: everything queued, oldest first.
  std::vector<std::string> Ready();
  void NewPage();
  static std::string Script(std::string_view name, const nlohmann::json& payload);

 private:
  std::mutex mu_;
  bool ready_ = false;
  std::deque<std::string> queued_;
};

}  // namespace lumarest::app
