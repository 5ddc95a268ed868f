#pragma once
// Values as the page receives them: plain JSON of the agent's records, every secret field empty.
#include <nlohmann/json.hpp>

#include "intern/rpcclient/value.h"

namespace lumarest::app {

nlohmann::json PageJson(const rpcclient::Value& value);

}  // namespace lumarest::app
