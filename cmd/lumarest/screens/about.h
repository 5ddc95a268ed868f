#pragma once
// The about screen: the device's main settings and the program's version, by section.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "intern/common/clock.h"
#include "intern/models/config.h"

namespace lumarest::screens {

struct AboutInputs {
  models::Config cfg;
  bool internet = false;
  bool tunnelUp = false;
  common::TimePoint lastContact{};  // of the first hub server
  common::TimePoint now{};
  std::optional<std::size_t> virtualDevices;  // none: the local store could not be had
};
// section: empty for every section, else a beginning of a section's name.
std::string RenderAbout(const AboutInputs& in, const std::string& section);

// What the screen asks besides the agent's state; an empty member is the real one.
struct AboutEnv {
  std::function<bool()> internetUp;
  std::function<common::TimePoint(const std::string& publicKey)> lastContact;
  std::function<std::optional<std::size_t>()> virtualDevices;
  std::shared_ptr<common::Clock> clock;
};
void SetAboutEnv(AboutEnv env);
// Gathers the inputs and prints; never fails.
void Config(const std::string& section);

}  // namespace lumarest::screens
