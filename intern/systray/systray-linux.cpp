#include "intern/systray/systray-linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>

#include <gtk/gtk.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

namespace lumarest::systray {
namespace {

// Runs fn on the GTK thread (at once when called there).
void OnGtkThread(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string Utf8(const std::u16string& units) {
  glong n = 0;
  gchar* s = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(units.data()), static_cast<glong>(units.size()),
                             nullptr, &n, nullptr);
  std::string out = s ? std::string(s, static_cast<std::size_t>(n)) : std::string();
  g_free(s);
  return out;
}

bool WatcherPresent() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return has;
}

class AppIndicatorBackend final : public Backend {
 public:
  explicit AppIndicatorBackend(std::string id) : id_(std::move(id)) {}

  std::optional<InitError> Init() override {
    // The tray may start before the window: GTK first (a second call does nothing).
    if (!gtk_init_check(nullptr, nullptr)) return InitError{false, "cannot open the display"};
    // Without a notification-area host the library falls back to an XEmbed icon, and that path
    // crashed here; the program then runs without an icon (a second start still shows the window).
    if (!WatcherPresent()) return InitError{false, "no notification-area host (StatusNotifierWatcher) on the session bus"};
    // A folder of our own for the pictures: nobody else can plant or swap a file in it.
    gchar* dir = g_dir_make_tmp("lumarest-tray-XXXXXX", nullptr);
    if (!dir) return InitError{false, "cannot make the picture folder"};
    iconDir_ = dir;
    g_free(dir);
    menu_ = gtk_menu_new();
    if (!menu_) return InitError{true, "gtk_menu_new failed"};
    g_object_ref_sink(menu_);
    indicator_ = app_indicator_new_with_path(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                              iconDir_.c_str());
    if (!indicator_) return InitError{false, "app_indicator_new failed"};
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return std::nullopt;
  }

  common::Status SetIcon(const std::string& bytes) override {
    if (bytes.empty()) return common::Error("empty picture");
    const std::string name = "icon-" + std::to_string(std::hash<std::string>{}(bytes));
    const std::string path = iconDir_ + "/" + name + ".png";
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) return common::Error("open " + path + " failed");
      const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      ::close(fd);
      if (!ok) return common::Error("write " + path + " failed");
    }
    OnGtkThread([this, name] { app_indicator_set_icon_full(indicator_, name.c_str(), "Lumarest"); });
    return common::Ok();
  }

  common::Status SetTooltip(const std::u16string& units) override {
    std::string text = Utf8(units);
    OnGtkThread([this, text] { app_indicator_set_title(indicator_, text.c_str()); });
    return common::Ok();
  }

  common::Status InsertItem(int id, int position, const std::string& title, bool disabled, bool) override {
    OnGtkThread([this, id, position, title, disabled] {
      GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
      gtk_widget_set_sensitive(item, !disabled);
      g_object_set_data(G_OBJECT(item), "lumarest-tray", this);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         auto* self = static_cast<AppIndicatorBackend*>(
                             g_object_get_data(G_OBJECT(mi), "lumarest-tray"));
                         if (self && self->tray_) self->tray_->ItemSelected(GPOINTER_TO_INT(data));
                       }),
                       GINT_TO_POINTER(id));
      gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), item, position);
      gtk_widget_show(item);
      items_[id] = item;
    });
    return common::Ok();
  }

  common::Status UpdateItem(int id, const std::string& title, bool disabled, bool) override {
    OnGtkThread([this, id, title, disabled] {
      auto it = items_.find(id);
      if (it == items_.end()) return;
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), title.c_str());
      gtk_widget_set_sensitive(it->second, !disabled);
    });
    return common::Ok();
  }

  common::Status RemoveItem(int id) override {
    OnGtkThread([this, id] {
      auto it = items_.find(id);
      if (it == items_.end()) return;
      gtk_widget_destroy(it->second);
      items_.erase(it);
    });
    return common::Ok();
  }

  common::Status ShowMenu() override {
    OnGtkThread([this] { gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr); });
    return common::Ok();
  }

  void Quit() override {
    OnGtkThread([this] {
      if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    });
  }

 private:
  std::string id_;
  std::string iconDir_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<int, GtkWidget*> items_;  // GTK thread only
};

}  // namespace

std::unique_ptr<Backend> NewAppIndicatorBackend(std::string id) {
  return std::make_unique<AppIndicatorBackend>(std::move(id));
}

}  // namespace lumarest::systray
