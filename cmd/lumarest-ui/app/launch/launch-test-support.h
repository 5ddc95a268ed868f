#pragma once
// Tests: a launcher that records what it would start, for either flavour, and an agent client
// answered by a function that sees the arguments.
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cmd/lumarest-ui/app/launch/launch.h"
#include "intern/platform/launcher.h"

namespace lumarest::app::launch::testing {

struct Started {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Started& o) const { return program == o.program && args == o.args; }
};

class FakeLauncher final : public platform::Launcher {
 public:
  explicit FakeLauncher(platform::LaunchFlavour f) : flavour_(f) {}
  platform::LaunchFlavour Flavour() const override { return flavour_; }
  common::Status Start(const std::string& program, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu);
    if (unstartable.contains(program)) return common::Error("failed to start " + program, common::ErrorKind::kNotExist);
    started.push_back({program, args});
    return common::Ok();
  }
  common::Status ShellOpen(const std::string& target) override {
    std::lock_guard lock(mu);
    started.push_back({"<shell>", {target}});
    return common::Ok();
  }
  std::string SchemeHandler(const std::string& scheme) override {
    std::lock_guard lock(mu);
    auto it = handlers.find(scheme);
    return it == handlers.end() ? std::string() : it->second;
  }
  std::string AppPath(const std::string& exe) override {
    std::lock_guard lock(mu);
    auto it = appPaths.find(exe);
    return it == appPaths.end() ? std::string() : it->second;
  }
  std::string FriendlyAppName(const std::string& path) override {
    std::lock_guard lock(mu);
    auto it = friendly.find(path);
    return it == friendly.end() ? std::string() : it->second;
  }
  std::string FindOnPath(const std::string& name) override {
    std::lock_guard lock(mu);
    auto it = onPath.find(name);
    return it == onPath.end() ? std::string() : it->second;
  }
  common::Result<std::string> ChooseFile(const platform::FileDialog& d) override {
    std::lock_guard lock(mu);
    dialogs.push_back(d);
    return choice;
  }
  bool PathExists(const std::string& path) override {
    std::lock_guard lock(mu);
    return files.contains(path);
  }
  common::Status CheckProgram(const std::string& path) override {
    std::lock_guard lock(mu);
    if (!files.contains(path)) return common::Error("stat " + path + ": no such file", common::ErrorKind::kNotExist);
    return common::Ok();
  }
  std::vector<Started> Take() {
    std::lock_guard lock(mu);
    auto out = std::move(started);
    started.clear();
    return out;
  }

  std::mutex mu;
  std::vector<Started> started;
  std::set<std::string> unstartable;
  std::map<std::string, std::string> handlers, appPaths, friendly, onPath;
  std::set<std::string> files;
  common::Result<std::string> choice = std::string();
  std::vector<platform::FileDialog> dialogs;

 private:
  platform::LaunchFlavour flavour_;
};

class ArgsClient final : public rpcclient::ClientInterface {
 public:
  using Fn = std::function<common::Result<rpcclient::Map>(const std::string& method, const rpcclient::Map& args)>;
  explicit ArgsClient(Fn fn) : fn_(std::move(fn)) {}
  common::Result<rpcclient::Map> ElevateCall(const std::string& m, const rpcclient::Map& a, const std::string&) override {
    return fn_(m, a);
  }
  common::Result<rpcclient::Map> ElevateCallWithTimeout(const std::string& m, const rpcclient::Map& a, const std::string&,
                                                        common::Duration) override {
    return fn_(m, a);
  }
  common::Result<rpcclient::Map> ElevateCallAgent(const std::string& m, const rpcclient::Map& a) override {
    return fn_(m, a);
  }
  common::Result<rpcclient::Map> ElevateCallAgentWithTimeout(const std::string& m, const rpcclient::Map& a,
                                                             common::Duration) override {
    return fn_(m, a);
  }
  common::Result<rpcclient::Map> ElevateCallApp(const std::string& m, const rpcclient::Map& a) override {
    return fn_(m, a);
  }

 private:
  Fn fn_;
};

}  // namespace lumarest::app::launch::testing
