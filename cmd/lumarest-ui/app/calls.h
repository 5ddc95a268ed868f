#pragma once
// The page's calls into the desktop program: one handler per exported operation name. A handler
// runs on a worker of the web host's pool, never on the window thread; it returns the value the
// page's promise resolves with, or throws CallError (or any std::exception) whose text the promise
// rejects with.
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace lumarest::app {

struct CallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// args is the call's argument list (a JSON array, possibly empty).
using CallHandler = std::function<nlohmann::json(const nlohmann::json& args)>;
using CallTable = std::map<std::string, CallHandler, std::less<>>;

}  // namespace lumarest::app
