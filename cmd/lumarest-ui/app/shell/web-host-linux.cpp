#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>

#include "cmd/lumarest-ui/app/shell/web-host.h"
#include "intern/logging/logging.h"

namespace lumarest::app {
namespace {

void OnGtk(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkWebHost final : public WebHost {
 public:
  explicit GtkWebHost(const CallTable& calls) : calls_(calls), pool_(calls) {}
  ~GtkWebHost() override { pool_.Stop(); }

  common::Status Run(const WebHostOptions& o) override {
    options_ = o;
    if (!gtk_init_check(nullptr, nullptr)) return common::Error("cannot open the display");
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);

    WebKitWebContext* context = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(context, kScheme, &GtkWebHost::ServeAsset, this, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string shim(PageShim().empty() ? std::string_view() : PageShim().front().data);
    WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    if (!o.testScript.empty()) {
      WebKitUserScript* probe =
          webkit_user_script_new(o.testScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, probe);
      webkit_user_script_unref(probe);
    }
    g_signal_connect(content, "script-message-with-reply-received::lm", G_CALLBACK(&GtkWebHost::OnMessage), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebHost::DecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_COMMITTED) static_cast<GtkWebHost*>(self)->events_.NewPage();
                     }),
                     this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, o.title.c_str());
    gtk_window_set_default_size(window_, o.width, o.height);
    GdkGeometry g{};
    g.min_width = o.minWidth;
    g.min_height = o.minHeight;
    g.max_width = o.maxWidth;
    g.max_height = o.maxHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &g, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return static_cast<GtkWebHost*>(self)->CloseAsked() ? FALSE : TRUE;
                     }),
                     this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                       static_cast<GtkWebHost*>(self)->minimised_ =
                           (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                       return FALSE;
                     }),
                     this);
    gtk_widget_show(GTK_WIDGET(view_));
    if (!o.startHidden) gtk_widget_show(GTK_WIDGET(window_));
    webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + o.startPath).c_str());

    g_idle_add(+[](gpointer self) -> gboolean {
      auto* host = static_cast<GtkWebHost*>(self);
      if (host->options_.onStartup) host->options_.onStartup(*host);
      return G_SOURCE_REMOVE;
    },
               this);
    for (int sig : {SIGINT, SIGTERM}) {
      g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
        auto* host = static_cast<GtkWebHost*>(self);
        if (host->options_.onSignal) host->options_.onSignal();
        return G_SOURCE_CONTINUE;
      }, this);
    }
    running_ = true;
    gtk_main();
    running_ = false;
    pool_.Stop();
    if (o.onShutdown) o.onShutdown();
    return common::Ok();
  }

  void Show() override {
    OnGtk([this] {
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_present(window_);
    });
  }
  void Hide() override {
    OnGtk([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
  }
  void Unminimise() override {
    OnGtk([this] { gtk_window_deiconify(window_); });
  }
  bool IsMinimised() const override { return minimised_.load(); }
  void SetSize(int w, int h) override {
    OnGtk([this, w, h] { gtk_window_resize(window_, w, h); });
  }
  void Centre() override {
    OnGtk([this] { gtk_window_set_position(window_, GTK_WIN_POS_CENTER_ALWAYS); });
  }
  void Raise() override {
    OnGtk([this] {
      gtk_window_set_keep_above(window_, TRUE);
      gtk_window_set_keep_above(window_, FALSE);
    });
  }
  void RequestQuit() override {
    OnGtk([this] {
      if (running_) CloseAsked();
    });
  }
  common::Status OpenURL(const std::string& url) override {
    if (!AllowedBrowserURL(url)) return common::Error("only http and https addresses can be opened");
    OnGtk([url] {
      if (auto st = LaunchBrowser(url); !st.ok()) logging::Debugf("ui", "browser: {}", st.error().Message());
    });
    return common::Ok();
  }
  void Emit(std::string_view name, const nlohmann::json& payload) override {
    std::string script = events_.Push(name, payload);
    if (!script.empty()) OnGtk([this, script] { Evaluate(script); });
  }

 private:
  // True when the window may close; the loop then ends.
  bool CloseAsked() {
    const bool allow = !options_.onBeforeClose || options_.onBeforeClose();
    if (allow && running_) gtk_main_quit();
    return allow;
  }

  static common::Status LaunchBrowser(const std::string& url) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      std::string text = err ? err->message : "cannot open the browser";
      g_clear_error(&err);
      return common::Error(text);
    }
    return common::Ok();
  }

  void Evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static void ServeAsset(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<GtkWebHost*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    Asset a = ResolveAsset(host->options_.bundle, uri ? uri : "");
    GInputStream* stream = g_memory_input_stream_new_from_data(a.body.data(), static_cast<gssize>(a.body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, a.mime.c_str());
    // The headers replace the response's own content type: it must be among them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", a.mime.c_str());
    if (a.html) soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!uri || !AllowedNavigation(uri)) {
        logging::Debug("ui", "navigation outside the app refused");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static void Answer(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& text) {
    if (ok) {
      JSCValue* v = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    auto* host = static_cast<GtkWebHost*>(self);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    char* json = jsc_value_to_json(value, 0);
    auto msg = ParsePageMessage(json ? std::string_view(json) : std::string_view());
    g_free(json);
    if (!msg) {
      Answer(reply, context, false, msg.error().Message());
      return TRUE;
    }
    if (msg->method == kReadyNote) {
      for (const auto& s : host->events_.Ready()) host->Evaluate(s);
      Answer(reply, context, true, "null");
      return TRUE;
    }
    if (msg->method == "ClipboardSetText") {
      if (msg->args.empty() || !msg->args[0].is_string()) {
        Answer(reply, context, false, "argument 1 must be a text");
        return TRUE;
      }
      const std::string text = msg->args[0].get<std::string>();
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
      Answer(reply, context, true, "null");
      return TRUE;
    }
    if (msg->method == "BrowserOpenURL") {
      const std::string url = !msg->args.empty() && msg->args[0].is_string() ? msg->args[0].get<std::string>() : "";
      if (!AllowedBrowserURL(url)) {
        Answer(reply, context, false, "only http and https addresses can be opened");
        return TRUE;
      }
      auto st = LaunchBrowser(url);
      Answer(reply, context, st.ok(), st.ok() ? "null" : st.error().Message());
      return TRUE;
    }
    host->pool_.Submit(std::move(*msg), [reply, context](bool ok, std::string text) {
      OnGtk([reply, context, ok, text = std::move(text)] { Answer(reply, context, ok, text); });
    });
    return TRUE;
  }

  const CallTable& calls_;
  CallPool pool_;
  EventQueue events_;
  WebHostOptions options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> minimised_{false};
  bool running_ = false;
};

}  // namespace

std::unique_ptr<WebHost> WebHost::Create(const CallTable& calls) { return std::make_unique<GtkWebHost>(calls); }

}  // namespace lumarest::app
