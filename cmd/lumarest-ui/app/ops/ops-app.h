#pragma once
// Registers the operations against the desktop program's application object.
#include <concepts>
#include <utility>

#include "cmd/lumarest-ui/app/ops/ops.h"
#include "intern/config/paths.h"

namespace lumarest::app::ops {

template <typename AppT>
  requires(!std::same_as<std::remove_cvref_t<AppT>, Host>)
void Register(CallTable& table, AppT& app, Timeouts timeouts = {}) {
  Host h;
  h.agent = &app.Agent();
  h.clock = &app.Clock();
  h.windowVisible = [&app] { return app.IsWindowVisible(); };
  h.cachedConfig = [&app] { return app.CachedConfig(); };
  h.setAuthentication = [&app](bool on, std::string token) { app.SetAuthentication(on, std::move(token)); };
  h.cachedPeerStates = [&app] { return app.CachedPeerStates(); };
  h.allTrafficSignIn = [&app]() -> std::string {
    if constexpr (requires { app.State().allTrafficSignIn; }) {
      return app.State().allTrafficSignIn;
    } else {
      return {};
    }
  };
  h.openURL = [&app](const std::string& url) -> common::Status {
    if constexpr (requires { app.OpenURL(url); }) {
      return app.OpenURL(url);
    } else {
      return common::Error("opening addresses is not available");
    }
  };
  h.timeouts = timeouts;
  h.version = config::BuildVersion;
  h.build = config::BuildNumber;
  Register(table, std::move(h));
}

}  // namespace lumarest::app::ops
