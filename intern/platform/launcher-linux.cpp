#include <gtk/gtk.h>

#include <future>

#include "intern/platform/launcher.h"
#include "intern/platform/process.h"

namespace lumarest::platform {
namespace {

constexpr std::chrono::seconds kQueryLimit{5};

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

struct DialogJob {
  FileDialog dialog;
  std::promise<common::Result<std::string>> done;
};

// Runs on the thread of the window loop, where GTK may be used.
gboolean RunDialog(gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  GtkFileChooserNative* native = gtk_file_chooser_native_new(job->dialog.title.c_str(), nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  if (!job->dialog.startDir.empty()) gtk_file_chooser_set_current_folder(chooser, job->dialog.startDir.c_str());
  if (!job->dialog.pattern.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, job->dialog.filterName.c_str());
    gtk_file_filter_add_pattern(filter, job->dialog.pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
  std::string chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = name;
      g_free(name);
    }
  }
  g_object_unref(native);
  job->done.set_value(std::move(chosen));
  return G_SOURCE_REMOVE;
}

class LinuxLauncher final : public Launcher {
 public:
  LaunchFlavour Flavour() const override { return LaunchFlavour::kLinux; }

  common::Status Start(const std::string& program, const std::vector<std::string>& args) override {
    return StartDetachedTool(program, args).status();
  }

  common::Status ShellOpen(const std::string& target) override {
    const std::string opener = FindOnPath("xdg-open");
    if (opener.empty()) return common::Error("xdg-open was not found on the search path", common::ErrorKind::kNotExist);
    return Start(opener, {target});
  }

  std::string SchemeHandler(const std::string& scheme) override {
    const std::string mime = FindOnPath("xdg-mime");
    if (mime.empty() || scheme.empty()) return {};
    ToolOptions o;
    o.timeout = kQueryLimit;
    auto r = RunTool(mime, {"query", "default", "x-scheme-handler/" + scheme}, o);
    if (!r || r->exitCode != 0) return {};
    return FirstLine(r->out);
  }

  std::string AppPath(const std::string& exeName) override {
    std::string name = exeName;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return FindOnPath(name);
  }

  std::string FriendlyAppName(const std::string&) override { return {}; }

  common::Result<std::string> ChooseFile(const FileDialog& dialog) override {
    if (auto answer = FileChoiceFromTestSetting()) return *answer;
    // The window loop owns GTK; without a display there is no loop to show the dialog on.
    if (!gdk_display_get_default()) return common::Error("no display to show the file dialog on");
    DialogJob job{dialog, {}};
    auto result = job.done.get_future();
    g_main_context_invoke(nullptr, RunDialog, &job);
    return result.get();
  }
};

}  // namespace

std::unique_ptr<Launcher> NewSystemLauncher() { return std::make_unique<LinuxLauncher>(); }

}  // namespace lumarest::platform
