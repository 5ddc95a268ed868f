#include "intern/systray/systray.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace lumarest::systray {
namespace {

void StderrSink(const std::string& line) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s", stamp, line.c_str());
}

}  // namespace

std::u16string TooltipUnits(const std::string& s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      if (out.size() + 2 > kMaxTooltipUnits) break;
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      if (out.size() + 1 > kMaxTooltipUnits) break;
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void MenuItem::Hide() { tray_->Hide(id_); }
void MenuItem::Show() { tray_->AddOrUpdate(id_); }
void MenuItem::SetTitle(std::string title) {
  {
    std::unique_lock lock(tray_->itemsMu_);
    tray_->items_[id_].title = std::move(title);
  }
  tray_->AddOrUpdate(id_);
}

Tray::Tray(std::unique_ptr<Backend> backend, ErrorSink sink)
    : backend_(std::move(backend)), sink_(sink ? std::move(sink) : ErrorSink(StderrSink)) {
  backend_->Attach(this);
}

Tray::~Tray() { tasks_.Stop(); }

void Tray::Fail(const std::string& what, const std::string& text) { sink_("systray error: " + what + text + "\n"); }

void Tray::Register(std::function<void()> ready, std::function<void()> exit) {
  {
    std::lock_guard lock(exitMu_);
    exit_ = std::move(exit);
    exitDone_ = false;
  }
  if (auto failed = backend_->Init()) {
    Fail(failed->menu ? "unable to create menu: " : "unable to init instance: ", failed->text);
    return;
  }
  initialized_ = true;
  if (ready) tasks_.Start("systray ready", [ready = std::move(ready)](std::stop_token) { ready(); });
}

void Tray::SetIcon(const std::string& bytes) {
  if (!initialized_) return Fail("unable to set icon: ", kNotReady);
  if (auto st = backend_->SetIcon(bytes); !st.ok()) Fail("unable to set icon: ", st.error().Message());
}

void Tray::SetTooltip(const std::string& text) {
  if (!initialized_) return Fail("unable to set tooltip: ", kNotReady);
  if (auto st = backend_->SetTooltip(TooltipUnits(text)); !st.ok()) Fail("unable to set tooltip: ", st.error().Message());
}

MenuItem Tray::AddMenuItem(std::string title, std::string tooltip) {
  const int id = ++lastId_;
  {
    std::unique_lock lock(itemsMu_);
    items_[id] = Item{std::move(title), std::move(tooltip)};
  }
  AddOrUpdate(id);
  return MenuItem(this, id);
}

void Tray::AddOrUpdate(int id) {
  Item item;
  {
    std::shared_lock lock(itemsMu_);
    auto it = items_.find(id);
    if (it == items_.end()) return Fail("no menu item with ID ", std::to_string(id));
    item = it->second;
  }
  if (!initialized_) return Fail("unable to addOrUpdateMenuItem: ", kNotReady);
  std::lock_guard lock(visibleMu_);
  auto pos = std::lower_bound(visible_.begin(), visible_.end(), id);
  if (pos != visible_.end() && *pos == id) {
    if (backend_->UpdateItem(id, item.title, item.disabled, item.checked).ok()) return;
    // Not updated in place: put it in again below.
    visible_.erase(pos);
    pos = std::lower_bound(visible_.begin(), visible_.end(), id);
  }
  const int index = static_cast<int>(pos - visible_.begin());
  visible_.insert(pos, id);
  if (auto st = backend_->InsertItem(id, index, item.title, item.disabled, item.checked); !st.ok()) {
    visible_.erase(std::find(visible_.begin(), visible_.end(), id));
    Fail("unable to addOrUpdateMenuItem: ", st.error().Message());
  }
}

void Tray::Hide(int id) {
  if (!initialized_) return Fail("unable to hideMenuItem: ", kNotReady);
  std::lock_guard lock(visibleMu_);
  auto pos = std::find(visible_.begin(), visible_.end(), id);
  if (pos == visible_.end()) return;
  if (auto st = backend_->RemoveItem(id); !st.ok()) return Fail("unable to hideMenuItem: ", st.error().Message());
  visible_.erase(pos);
}

void Tray::OnIconClick(std::function<void()> fn) {
  std::lock_guard lock(handlersMu_);
  click_ = std::move(fn);
}

void Tray::OnIconRightClick(std::function<void()> fn) {
  std::lock_guard lock(handlersMu_);
  rightClick_ = std::move(fn);
}

void Tray::ShowMenu() {
  if (!initialized_) return;
  (void)backend_->ShowMenu();
}

void Tray::IconClicked(bool right) {
  std::function<void()> fn;
  {
    std::lock_guard lock(handlersMu_);
    fn = right ? rightClick_ : click_;
  }
  if (fn) fn();
  else if (right) ShowMenu();
}

bool Tray::ItemSelected(int id) {
  {
    std::shared_lock lock(itemsMu_);
    if (!items_.count(id)) {
      Fail("no menu item with ID ", std::to_string(id));
      return false;
    }
  }
  std::lock_guard lock(clickMu_);
  if (waiting_ == 0 || offered_) return false;
  offered_ = id;
  clickCv_.notify_one();
  return true;
}

std::optional<int> Tray::WaitClick(std::stop_token stop) {
  std::unique_lock lock(clickMu_);
  ++waiting_;
  clickCv_.wait(lock, stop, [&] { return offered_.has_value(); });
  --waiting_;
  if (!offered_) return std::nullopt;
  auto id = offered_;
  offered_.reset();
  return id;
}

void Tray::RunExit() {
  std::function<void()> fn;
  {
    std::lock_guard lock(exitMu_);
    if (exitDone_) return;
    exitDone_ = true;
    fn = std::move(exit_);
  }
  if (fn) fn();
}

void Tray::Quit() {
  std::call_once(quitOnce_, [&] {
    if (initialized_) backend_->Quit();
    RunExit();
  });
}

void Tray::BackendEnded() { RunExit(); }

std::vector<int> Tray::VisibleItems() const {
  std::lock_guard lock(visibleMu_);
  return visible_;
}

std::string Tray::Title(int id) const {
  std::shared_lock lock(itemsMu_);
  auto it = items_.find(id);
  return it == items_.end() ? std::string() : it->second.title;
}

}  // namespace lumarest::systray
