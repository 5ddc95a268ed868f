#include "cmd/lumarest-ui/app/shell/page-host.h"

#include "intern/common/bounded-json.h"
#include "intern/logging/logging.h"

namespace lumarest::app {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string MimeOf(std::string_view path) {
  auto dot = path.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : Lower(path.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"},        {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"ico", "image/x-icon"},      {"jpg", "image/jpeg"},
      {"webp", "image/webp"},       {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"txt", "text/plain"},        {"map", "application/json"}};
  for (auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

// The path part of a lumarest://app/ address, percent-decoded; false when it is not one.
bool AppPath(std::string_view uri, std::string& path) {
  const std::string_view origin = kAppOrigin;
  if (uri.size() < origin.size() - 1 || Lower(uri.substr(0, origin.size() - 1)) != "lumarest://app") return false;
  uri.remove_prefix(origin.size() - 1);
  if (!uri.empty() && uri.front() != '/' && uri.front() != '?' && uri.front() != '#') return false;
  auto cut = uri.find_first_of("?#");
  if (cut != std::string_view::npos) uri = uri.substr(0, cut);
  path.clear();
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size() && Hex(uri[i + 1]) >= 0 && Hex(uri[i + 2]) >= 0) {
      path.push_back(static_cast<char>(Hex(uri[i + 1]) * 16 + Hex(uri[i + 2])));
      i += 2;
    } else {
      path.push_back(uri[i]);
    }
  }
  return true;
}

}  // namespace

Asset ResolveAsset(std::span<const BundleFile> bundle, std::string_view uri) {
  std::string path;
  if (!AppPath(uri, path)) return {403, "text/plain", "forbidden"};
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    if (seg == ".." || seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos)
      return {403, "text/plain", "forbidden"};
    if (!seg.empty() && seg != ".") segments.push_back(seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string file;
  if (segments.empty() || segments.back().find('.') == std::string_view::npos) {
    file = "index.html";
  } else {
    for (auto s : segments) file += (file.empty() ? "" : "/") + std::string(s);
  }
  for (const auto& f : bundle) {
    if (f.path == file) {
      Asset a{200, MimeOf(file), f.data, false};
      a.html = a.mime == "text/html";
      return a;
    }
  }
  return {404, "text/plain", "not found"};
}

bool AllowedNavigation(std::string_view uri) {
  std::string path;
  return AppPath(uri, path);
}

bool AllowedBrowserURL(std::string_view url) {
  const std::string lower = Lower(url.substr(0, 8));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) return false;
  const std::size_t hostAt = lower[4] == 's' ? 8 : 7;
  if (url.size() <= hostAt || url[hostAt] == '/') return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return url.size() <= 8192;
}

common::Result<PageMessage> ParsePageMessage(std::string_view json) {
  auto tree = common::ParseJson(json, {.maxBytes = kMaxPageMessage});
  if (!tree) return tree.error();
  if (!tree->is_object()) return common::Error("a call must be an object", common::ErrorKind::kInvalid);
  PageMessage msg;
  auto id = tree->find("id");
  if (id == tree->end() || !id->is_number_integer())
    return common::Error("a call needs a whole-number id", common::ErrorKind::kInvalid);
  msg.id = id->get<std::int64_t>();
  auto m = tree->find("m");
  if (m == tree->end() || !m->is_string() || m->get_ref<const std::string&>().empty() ||
      m->get_ref<const std::string&>().size() > 128)
    return common::Error("a call needs a method name", common::ErrorKind::kInvalid);
  msg.method = m->get<std::string>();
  auto a = tree->find("a");
  if (a != tree->end() && !a->is_null()) {
    if (!a->is_array()) return common::Error("a call's arguments must be a list", common::ErrorKind::kInvalid);
    msg.args = std::move(*a);
  }
  return msg;
}

CallPool::CallPool(const CallTable& table, int workers, std::size_t maxQueued) : table_(table), maxQueued_(maxQueued) {
  for (int i = 0; i < workers; ++i) workers_.Start("page calls", [this](std::stop_token stop) { Work(stop); });
}

CallPool::~CallPool() { Stop(); }

void CallPool::Stop() {
  workers_.RequestStop();
  cv_.notify_all();
  workers_.Join();
}

void CallPool::Submit(PageMessage message, Reply reply) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < maxQueued_ && !workers_.Stopping()) {
      queue_.emplace_back(std::move(message), std::move(reply));
      cv_.notify_one();
      return;
    }
  }
  reply(false, "too many calls in flight");
}

void CallPool::Work(std::stop_token stop) {
  for (;;) {
    std::pair<PageMessage, Reply> job;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    auto& [msg, reply] = job;
    auto it = table_.find(msg.method);
    if (it == table_.end()) {
      reply(false, "unknown method: " + msg.method);
      continue;
    }
    try {
      nlohmann::json result = it->second(msg.args);
      reply(true, result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception& e) {
      // The text goes to the page only: arguments (a password) never reach the log.
      logging::Debugf("ui", "call {} failed", msg.method);
      reply(false, e.what());
    }
  }
  // Calls still queued at shutdown are answered, so that no promise waits for ever.
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job.second(false, "the program is shutting down");
    lock.lock();
  }
}

std::string EventQueue::Script(std::string_view name, const nlohmann::json& payload) {
  return "window.__lm&&__lm.emit(" +
         nlohmann::json(std::string(name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "," +
         payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

std::string EventQueue::Push(std::string_view name, const nlohmann::json& payload) {
  std::string script = Script(name, payload);
  std::lock_guard lock(mu_);
  if (ready_) return script;
  if (queued_.size() >= kMaxQueuedEvents) queued_.pop_front();
  queued_.push_back(std::move(script));
  return {};
}

std::vector<std::string> EventQueue::Ready() {
  std::lock_guard lock(mu_);
  ready_ = true;
  std::vector<std::string> out(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
  queued_.clear();
  return out;
}

void EventQueue::NewPage() {
  std::lock_guard lock(mu_);
  ready_ = false;
}

}  // namespace lumarest::app
