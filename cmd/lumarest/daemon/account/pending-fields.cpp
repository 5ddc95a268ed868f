#include "cmd/lumarest/daemon/account/pending-fields.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "cmd/lumarest/daemon/account/account-deps.h"
#include "cmd/lumarest/daemon/core/neighbours.h"
#include "intern/common/task.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/json-record.h"

namespace lumarest::daemon {

namespace {

struct PendingField {
  FieldValue value;
  FieldApply apply;
  std::uint64_t gen = 0;
  bool posted = false;
};

std::mutex pendingFieldsMu;
std::map<std::string, PendingField> pendingFields;
std::uint64_t pendingGen = 0;
// Changes handed to the poster, oldest first; at most one poster task runs.
std::deque<std::pair<std::string, std::uint64_t>> postQueue;
bool posterRunning = false;
std::condition_variable posterIdle;

// The next change still to post, taken off the queue; false (and the poster marked gone) when
// none is left. A change that a newer one replaced, or that a sync posted meanwhile, is skipped.
bool NextToPost(std::stop_token stop, std::string& name, FieldValue& value, std::uint64_t& gen) {
  std::lock_guard lock(pendingFieldsMu);
  while (!postQueue.empty() && !stop.stop_requested()) {
    auto [n, g] = postQueue.front();
    postQueue.pop_front();
    auto it = pendingFields.find(n);
    if (it == pendingFields.end() || it->second.gen != g || it->second.posted) continue;
    name = std::move(n);
    gen = g;
    value = it->second.value;
    return true;
  }
  // What is left stays pending: the next sync posts it.
  postQueue.clear();
  posterRunning = false;
  posterIdle.notify_all();
  return false;
}

void RunPoster(std::stop_token stop) {
  std::string name;
  FieldValue value;
  std::uint64_t gen = 0;
  while (NextToPost(stop, name, value, gen)) {
    FieldValue fields = FieldValue::object();
    fields[name] = value;
    if (auto st = PostFields(*models::GetConfigSnapshot(), fields); !st.ok()) {
      logging::Warnf("daemon", "{} not saved on the server yet (retried each sync): {}", name, st.Message());
      continue;
    }
    logging::Infof("daemon", "{} saved on the server", name);
    MarkPosted(name, gen);
  }
}

}  // namespace

common::Status PostFields(const models::Config& cfg, const FieldValue& fields) {
  FieldValue body = FieldValue::object();
  body["command"] = "update_fields";
  body["nodeId"] = cfg.NodeID;
  body["fields"] = fields;
  netwk::HttpRequest req;
  req.method = "POST";
  req.url = cfg.ConfigServer + "/api/client/command";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + cfg.AuthToken}};
  try {
    req.body = body.dump(-1, ' ', false, FieldValue::error_handler_t::strict);
  } catch (const std::exception& e) {
    return common::Error(e.what());
  }
  req.timeout = kPostFieldsTimeout;
  req.dialTimeout = kPostFieldsTimeout / 2;
  auto client = CurrentAccountDeps().newClient(kPostFieldsTimeout);
  auto resp = client->Do(req);
  if (!resp) return resp.error();
  if (resp->status != 200) return common::Error(fmt::format("server returned {}: {}", resp->status, resp->body));
  return {};
}

void ChangeField(const std::string& name, FieldValue value, FieldApply apply) {
  bool start = false;
  {
    std::lock_guard lock(pendingFieldsMu);
    const std::uint64_t gen = ++pendingGen;
    pendingFields[name] = PendingField{std::move(value), std::move(apply), gen, false};
    postQueue.emplace_back(name, gen);
    start = !posterRunning;
    posterRunning = true;
  }
  if (!start) return;
  if (!common::BackgroundTasks().Start("field poster", RunPoster)) {
    // The agent is stopping; the change stays in the table.
    std::lock_guard lock(pendingFieldsMu);
    postQueue.clear();
    posterRunning = false;
    posterIdle.notify_all();
  }
}

bool WaitFieldPosts(common::Duration timeout) {
  std::unique_lock lock(pendingFieldsMu);
  return posterIdle.wait_for(lock, timeout, [] { return !posterRunning; });
}

void MarkPosted(const std::string& name, std::uint64_t gen) {
  std::lock_guard lock(pendingFieldsMu);
  auto it = pendingFields.find(name);
  if (it != pendingFields.end() && it->second.gen == gen) it->second.posted = true;
}

void PostPendingFields(const models::Config& cfg) {
  FieldValue fields = FieldValue::object();
  std::vector<std::pair<std::string, std::uint64_t>> sent;
  {
    std::lock_guard lock(pendingFieldsMu);
    for (const auto& [name, f] : pendingFields) {
      if (f.posted) continue;
      fields[name] = f.value;
      sent.emplace_back(name, f.gen);
    }
  }
  if (sent.empty()) return;
  if (auto st = PostFields(cfg, fields); !st.ok()) {
    logging::Warnf("sync", "local changes not saved on the server yet: {}", st.Message());
    return;
  }
  logging::Infof("sync", "local changes saved on the server: {}", sent.size());
  for (const auto& [name, gen] : sent) MarkPosted(name, gen);
}

PendingSnapshot PendingSaved() {
  PendingSnapshot out;
  std::lock_guard lock(pendingFieldsMu);
  for (const auto& [name, f] : pendingFields)
    if (f.posted) out[name] = f.gen;
  return out;
}

void ReapplyPendingFields(models::Config& cfg, const PendingSnapshot& snapshot) {
  std::lock_guard lock(pendingFieldsMu);
  for (auto it = pendingFields.begin(); it != pendingFields.end();) {
    auto s = snapshot.find(it->first);
    if (s != snapshot.end() && s->second == it->second.gen) {
      it = pendingFields.erase(it);
      continue;
    }
    if (it->second.apply) it->second.apply(cfg);
    logging::Debugf("sync", "{}: keeping the local change until the server has it", it->first);
    ++it;
  }
}

void ClearPendingFields() {
  std::lock_guard lock(pendingFieldsMu);
  pendingFields.clear();
  postQueue.clear();
}

std::size_t PendingCountForTest() {
  std::lock_guard lock(pendingFieldsMu);
  return pendingFields.size();
}

FieldApply ApplyCloak(bool on) {
  return [on](models::Config& c) {
    if (c.Wireguard.Self) c.Wireguard.Self->Cloak = on;
  };
}
FieldApply ApplyNetworkGateway(bool on) {
  return [on](models::Config& c) {
    if (c.Wireguard.Self) c.Wireguard.Self->NetworkGateway = on;
  };
}
FieldApply ApplyACL(models::ACL acl) {
  return [acl = std::move(acl)](models::Config& c) {
    if (c.Wireguard.Self) c.Wireguard.Self->ACL = acl;
  };
}
FieldApply ApplyAccessControl(bool on) {
  return [on](models::Config& c) {
    if (c.Wireguard.Self) c.Wireguard.Self->AccessControl = on;
    c.AccessControl = on;
  };
}

FieldValue ACLFieldValue(const models::ACL& acl) {
  FieldValue out = FieldValue::array();
  for (const auto& e : acl) out.push_back(models::json::EncodeRecord(e));
  return out;
}

namespace upkeep {
void PostPendingFields(const models::Config& cfg) { daemon::PostPendingFields(cfg); }
}  // namespace upkeep

}  // namespace lumarest::daemon
