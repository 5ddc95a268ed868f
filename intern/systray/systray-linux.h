#pragma once
// Linux: an AppIndicator (StatusNotifierItem over D-Bus; the library falls back to an XEmbed icon
// where no watcher runs). It has no tooltip and no left click: the title carries the tooltip text
// and the menu is the way in. Every call is carried out on the GTK main loop's thread.
#include <memory>
#include <string>

#include "intern/systray/systray.h"

namespace lumarest::systray {

// id names the indicator on the bus.
std::unique_ptr<Backend> NewAppIndicatorBackend(std::string id);

}  // namespace lumarest::systray
