// The desktop program as the window tests run it: the same program with a probe in every page that
// reports, through the page-call path, the page's text as it changes, whether the page may eval,
// and every content-security refusal. Each report is one line on standard output.
#include <cstdio>

#include "cmd/lumarest-ui/entry.h"
#include "intern/platform/args.h"

namespace {
constexpr const char* kProbe = R"js((function () {
  function report(kind, value) { window.__lm.call('TestProbe', kind, value); }
  document.addEventListener('securitypolicyviolation', function (e) {
    report('csp', e.violatedDirective + ' ' + e.blockedURI);
  }, true);
  var refused = false;
  try { eval('1'); } catch (e) { refused = true; }
  report('eval', refused ? 'refused' : 'allowed');
  var last = null;
  setInterval(function () {
    var t = document.body ? document.body.innerText : '';
    if (t !== last) { last = t; report('text', t); }
  }, 100);
})();)js";
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args{argc > 0 ? argv[0] : "lumarest-ui"};
  for (auto& a : lumarest::platform::ProcessArgs(argc, argv)) args.push_back(std::move(a));
  lumarest::ui::WindowTestHooks hooks;
  hooks.pageScript = kProbe;
  hooks.addCalls = [](lumarest::app::CallTable& calls) {
    calls["TestProbe"] = [](const nlohmann::json& a) {
      const std::string line = nlohmann::json({{"probe", a}}).dump() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return nlohmann::json();
    };
  };
  return lumarest::ui::Run(args, &hooks);
}
