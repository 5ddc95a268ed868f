#pragma once
// A route table in memory behind the relay's route operations, and a log capture.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "intern/logging/logging.h"
#include "intern/relay/relay-routes.h"

namespace lumarest::relay::testing {

struct FakeRoutes {
  std::mutex mu;
  std::map<std::string, std::string> table;  // destination -> via ("" on-link)
  std::vector<std::string> calls;
  std::set<std::string> failAdd;
  bool bypassCleaned = false;
  bool halves = false;
  std::vector<std::string> reports;

  void Install() {
    RouteOps o;
    o.Interface = [] { return std::string("lwg0"); };
    o.Exists = [this](const std::string& ifname, const std::string& dest) {
      std::lock_guard lock(mu);
      return ifname == "lwg0" && table.count(dest) > 0;
    };
    o.AddVia = [this](const std::string&, const std::string& dest, const std::string& via) -> common::Status {
      std::lock_guard lock(mu);
      calls.push_back("add " + dest + " via " + via);
      if (failAdd.count(dest)) return common::Error("The object already exists.");
      table[dest] = via;
      return common::Ok();
    };
    o.Delete = [this](const std::string&, const std::string& dest) {
      std::lock_guard lock(mu);
      calls.push_back("delete " + dest);
      table.erase(dest);
    };
    o.SetMeshNetwork = [this](const std::string& n) {
      std::lock_guard lock(mu);
      calls.push_back("mesh " + n);
    };
    o.CleanupBypass = [this] { bypassCleaned = true; };
    o.AllTraffic.Apply = [this](const std::string&, const std::string& via) {
      std::lock_guard lock(mu);
      calls.push_back("halves on via " + via);
      halves = true;
    };
    o.AllTraffic.Remove = [this](const std::string&) {
      std::lock_guard lock(mu);
      calls.push_back("halves off");
      halves = false;
    };
    o.AllTraffic.IsOn = [this](const std::string&) {
      std::lock_guard lock(mu);
      return halves;
    };
    o.AllTraffic.Report = [this](bool on, const std::string& ifname, const std::vector<std::string>& dns) {
      std::lock_guard lock(mu);
      reports.push_back(std::string(on ? "on " : "off ") + ifname + (dns.empty() ? "" : " dns " + dns[0]));
    };
    SetRouteOps(o);
  }
  static void Uninstall() { SetRouteOps({}); }
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  Lines() {
    logging::SetSinkForTest([this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    });
    logging::UpdateSettings("trace", {"routes", "conn", "dns", "daemon"});
  }
  ~Lines() { logging::ResetForTest(); }
  int Count(const std::string& text) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Has(const std::string& text) { return Count(text) > 0; }
};

}  // namespace lumarest::relay::testing
