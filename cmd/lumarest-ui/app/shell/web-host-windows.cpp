#include "cmd/lumarest-ui/app/shell/web-host.h"

namespace lumarest::app {
namespace {

// No web view in the Windows build yet: the window fails at once and says why.
class NoWebView final : public WebHost {
 public:
  common::Status Run(const WebHostOptions&) override {
    return common::Error("this build has no embedded web view (WebView2 is not built in yet)");
  }
  void Show() override {}
  void Hide() override {}
  void Unminimise() override {}
  bool IsMinimised() const override { return false; }
  void SetSize(int, int) override {}
  void Centre() override {}
  void Raise() override {}
  void RequestQuit() override {}
  void Emit(std::string_view, const nlohmann::json&) override {}
};

}  // namespace

std::unique_ptr<WebHost> WebHost::Create(const CallTable&) { return std::make_unique<NoWebView>(); }

}  // namespace lumarest::app
