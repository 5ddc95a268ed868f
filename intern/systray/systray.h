#pragma once
// The notification-area icon: a picture, a tooltip, a menu of text items and the delivery of
// clicks. The model here keeps the menu's order, the one-time exit and the error texts; a backend
// (Windows: Shell_NotifyIconW and a hidden window; Linux: AppIndicator over D-Bus) shows it.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "intern/common/result.h"
#include "intern/common/task.h"

namespace lumarest::systray {

inline constexpr const char* kNotReady = "tray not ready yet";
// The icon's tooltip field holds 128 UTF-16 units with the terminating zero.
inline constexpr std::size_t kMaxTooltipUnits = 127;

class Tray;

// The tooltip as UTF-16, cut to kMaxTooltipUnits without splitting a surrogate pair.
std::u16string TooltipUnits(const std::string& utf8);

// What a platform does. Calls may come from any thread; a backend that must act on one thread
// (the GTK loop) forwards them there.
class Backend {
 public:
  virtual ~Backend() = default;
  // Builds the icon and the empty menu. The first error names the step ("unable to init
  // instance" or "unable to create menu").
  struct InitError {
    bool menu = false;
    std::string text;
  };
  virtual std::optional<InitError> Init() = 0;
  virtual common::Status SetIcon(const std::string& bytes) = 0;
  virtual common::Status SetTooltip(const std::u16string& units) = 0;
  // Puts the item at position (0 is the top) of the top menu.
  virtual common::Status InsertItem(int id, int position, const std::string& title, bool disabled, bool checked) = 0;
  virtual common::Status UpdateItem(int id, const std::string& title, bool disabled, bool checked) = 0;
  virtual common::Status RemoveItem(int id) = 0;
  virtual common::Status ShowMenu() = 0;
  // Removes the icon and ends the backend's loop; once.
  virtual void Quit() = 0;

  void Attach(Tray* tray) { tray_ = tray; }

 protected:
  // Where clicks go; set before Init.
  Tray* tray_ = nullptr;
};

class MenuItem {
 public:
  int Id() const { return id_; }
  void Hide();
  void Show();
  void SetTitle(std::string title);

 private:
  friend class Tray;
  MenuItem(Tray* tray, int id) : tray_(tray), id_(id) {}
  Tray* tray_;
  int id_;
};

// One per process. Picture, tooltip and menu operations may be called from any task; their
// failures are written to standard error as "systray error: ..." and not returned.
class Tray {
 public:
  using ErrorSink = std::function<void(const std::string& line)>;
  // The default sink writes "<date> <time> <text>" to standard error.
  explicit Tray(std::unique_ptr<Backend> backend, ErrorSink sink = {});
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Builds the icon and menu; then ready runs on a task of its own (never after a failure).
  void Register(std::function<void()> ready, std::function<void()> exit);
  bool Initialized() const { return initialized_.load(); }

  void SetIcon(const std::string& bytes);
  void SetTooltip(const std::string& text);
  MenuItem AddMenuItem(std::string title, std::string tooltip);
  void OnIconClick(std::function<void()> fn);
  void OnIconRightClick(std::function<void()> fn);
  void ShowMenu();
  // Once: the icon goes and the exit function runs (at most once, whichever way the tray ends).
  void Quit();
  // The backend's report that the icon's owner went away (window destroyed, session end).
  void BackendEnded();

  // Backend events.
  void IconClicked(bool right);
  // Offers the click to a waiting menu loop; dropped (false) when none waits at this moment.
  bool ItemSelected(int id);

  // The program's menu loop: the next clicked item, or nothing once stop is requested.
  std::optional<int> WaitClick(std::stop_token stop);

  // The items now in the top menu, in order (tests, and backends that rebuild the menu).
  std::vector<int> VisibleItems() const;
  std::string Title(int id) const;

 private:
  friend class MenuItem;
  struct Item {
    std::string title;
    std::string tooltip;
    bool disabled = false;
    bool checked = false;
  };
  void Fail(const std::string& what, const std::string& text);
  void AddOrUpdate(int id);
  void Hide(int id);
  void RunExit();

  std::unique_ptr<Backend> backend_;
  ErrorSink sink_;
  std::atomic<bool> initialized_{false};
  std::atomic<int> lastId_{0};

  mutable std::shared_mutex itemsMu_;
  std::map<int, Item> items_;
  mutable std::mutex visibleMu_;
  std::vector<int> visible_;  // ascending: items stand in the order they were made

  std::mutex handlersMu_;
  std::function<void()> click_;
  std::function<void()> rightClick_;

  std::mutex exitMu_;
  std::function<void()> exit_;
  bool exitDone_ = false;
  std::once_flag quitOnce_;

  std::mutex clickMu_;
  std::condition_variable_any clickCv_;
  int waiting_ = 0;
  std::optional<int> offered_;

  common::TaskGroup tasks_;
};

}  // namespace lumarest::systray
