// The desktop program as the window tests run it: the same program, its page console on standard
// output and a probe in every page that reports the page's text and whether the page may eval.
#include "cmd/lumarest-ui/entry.h"
#include "intern/platform/args.h"

namespace {
constexpr const char* kProbe = R"js((function () {
  var refused = false;
  try { eval('1'); } catch (e) { refused = true; }
  console.log('lm-probe eval: ' + (refused ? 'refused' : 'allowed'));
  var last = null;
  setInterval(function () {
    var t = document.body ? document.body.innerText : '';
    if (t !== last) { last = t; console.log('lm-probe text: ' + JSON.stringify(t)); }
  }, 100);
})();)js";
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args{argc > 0 ? argv[0] : "lumarest-ui"};
  for (auto& a : lumarest::platform::ProcessArgs(argc, argv)) args.push_back(std::move(a));
  lumarest::ui::WindowTestHooks hooks;
  hooks.pageScript = kProbe;
  hooks.consoleToStdout = true;
  return lumarest::ui::Run(args, &hooks);
}
