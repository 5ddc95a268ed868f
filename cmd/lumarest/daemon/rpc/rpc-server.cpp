#include "cmd/lumarest/daemon/rpc/rpc-server.h"

#include <fmt/format.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <list>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "cmd/lumarest/daemon/rpc/rpc-events.h"
#include "intern/common/task.h"
#include "intern/logging/logging.h"
#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/frame.h"

namespace lumarest::daemonrpc {

using common::Error;
using common::ErrorKind;
using rpcclient::Json;

void MethodTable::Register(const std::string& name, Handler handler, Access access) {
  std::unique_lock lock(mu_);
  methods_[name] = Entry{std::move(handler), access};
}

std::optional<MethodTable::Entry> MethodTable::Find(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = methods_.find(name);
  if (it == methods_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<MethodTable> DaemonMethods() {
  static auto* table = new std::shared_ptr<MethodTable>(std::make_shared<MethodTable>());
  return *table;
}

namespace {

// One connection's state. Answers are written whole, one at a time; the connection closes once
// the stream has ended and every running call has answered. Fields past writeMu are guarded by
// the server's mutex.
struct Connection {
  std::shared_ptr<platform::PipeConn> conn;
  std::string key;  // the caller's identity as known at accept
  std::mutex writeMu;
  int running = 0;
  bool dropped = false;
  std::uint64_t idleSeq = 0;  // when the connection last became idle, in server order
  std::uint64_t timerGen = 0;
  common::Clock::TimerId timer = 0;
};

std::string CallerKey(const platform::PipeCaller& caller) { return caller.user.empty() ? "unknown" : caller.user; }

// After a large request the allocator is asked to return what it freed: otherwise the peak of a
// burst of large frames stays with the process.
constexpr std::size_t kTrimAfter = 1u << 20;
void GiveMemoryBack() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Set on request tasks, so that a method that stops the server does not wait for itself.
thread_local bool inRequestTask = false;

}  // namespace

struct RpcServer::Shared {
  mutable std::mutex mu;
  // Each waiter kind has its own: a wake is a futex and a context switch, and a call must not
  // wake every idle worker to give one of them the work.
  mutable std::condition_variable cv;      // call counts, connections, serving
  mutable std::condition_variable connCv;  // connection workers: pending or stopping
  mutable std::condition_variable jobCv;   // request workers: jobs or stopping
  ServerLimits limits;
  std::shared_ptr<common::Clock> clock;
  TaskStarter starter;
  bool stopping = false;
  bool serving = false;
  std::uint64_t seq = 0;
  std::list<std::shared_ptr<Connection>> conns;  // admitted, waiting for a worker or served
  std::deque<std::shared_ptr<Connection>> pending;  // admitted, waiting for a worker
  int idleWorkers = 0;
  std::map<std::string, int> requests;  // in flight, by caller identity
  int inFlight = 0;                     // all callers, long polls apart
  int longPolls = 0;
  std::size_t budgetUsed = 0, budgetPeak = 0;
  std::map<std::string, std::size_t> budgetByCaller;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> jobs;  // requests waiting for a worker
  std::uint64_t jobSeq = 0;
  int idleRequestWorkers = 0;

  void DropLocked(Connection& c) {
    if (c.dropped) return;
    c.dropped = true;
    c.conn->Close();
    cv.notify_all();  // a read waiting for budget gives up
  }
  std::size_t CallerShare() const { return std::max<std::size_t>(limits.requestBudgetBytes / 2, 1); }
  std::size_t ChargeFor(std::size_t frameBytes) const {
    return std::min(std::max<std::size_t>(frameBytes, 256) * kRequestCharge, CallerShare());
  }
  // Waits until the budget has room for charge, or the connection goes: false then.
  bool Reserve(std::unique_lock<std::mutex>& lock, Connection& c, const std::string& key, std::size_t charge) {
    cv.wait(lock, [&] {
      return c.dropped || stopping ||
             (budgetUsed + charge <= limits.requestBudgetBytes && budgetByCaller[key] + charge <= CallerShare());
    });
    if (c.dropped || stopping) {
      if (budgetByCaller[key] == 0) budgetByCaller.erase(key);
      return false;
    }
    budgetUsed += charge;
    budgetByCaller[key] += charge;
    budgetPeak = std::max(budgetPeak, budgetUsed);
    return true;
  }
  void ReleaseLocked(const std::string& key, std::size_t charge) {
    budgetUsed -= charge;
    if (auto it = budgetByCaller.find(key); it != budgetByCaller.end() && (it->second -= charge) == 0)
      budgetByCaller.erase(it);
    cv.notify_all();
  }
  bool IsLongPoll(const std::string& method) const {
    return std::find(limits.longPolls.begin(), limits.longPolls.end(), method) != limits.longPolls.end();
  }
  void DisarmLocked(Connection& c) {
    ++c.timerGen;
    if (c.timer) clock->Cancel(c.timer);
    c.timer = 0;
  }
  // A silent connection with no call running is dropped when its deadline passes.
  void ArmLocked(const std::shared_ptr<Shared>& self, const std::shared_ptr<Connection>& c) {
    DisarmLocked(*c);
    c->idleSeq = ++seq;
    std::uint64_t gen = c->timerGen;
    std::weak_ptr<Shared> ws = self;
    std::weak_ptr<Connection> wc = c;
    c->timer = clock->AfterFunc(limits.readDeadline, [ws, wc, gen] {
      auto s = ws.lock();
      auto conn = wc.lock();
      if (!s || !conn) return;
      std::lock_guard lock(s->mu);
      if (conn->timerGen != gen || conn->running > 0 || conn->dropped) return;
      logging::Debugf("daemon", "RPC connection dropped: no request within the read deadline");
      s->DropLocked(*conn);
    });
  }
  // Makes room for a connection of key: false when every connection in the way is busy.
  bool AdmitLocked(const std::string& key) {
    int total = 0, mine = 0;
    for (const auto& c : conns) {
      if (c->dropped) continue;
      ++total;
      if (c->key == key) ++mine;
    }
    bool perCaller = mine >= limits.maxConnectionsPerCaller;
    if (!perCaller && total < limits.maxConnections) return true;
    Connection* victim = nullptr;
    for (const auto& c : conns) {
      if (c->dropped || c->running > 0 || (perCaller && c->key != key)) continue;
      if (!victim || c->idleSeq < victim->idleSeq) victim = c.get();
    }
    if (!victim) return false;
    logging::Debugf("daemon", "RPC connection dropped to make room ({} connections{})", total,
                    perCaller ? " of one caller" : "");
    DropLocked(*victim);
    return true;
  }
};

namespace {

common::Result<Map> Dispatch(const MethodTable& methods, const rpcclient::Request& req,
                             const platform::PipeCaller& caller) {
  const std::string& method = req.method;
  auto entry = methods.Find(method);
  if (!entry) return Error("unknown method " + method);
  if (entry->access == Access::kElevated && !caller.elevated) {
    logging::Warnf("daemon", "refused {} from a caller that is not elevated (user {})", method,
                   caller.user.empty() ? "unknown" : caller.user);
    return Error(kNeedsElevation, ErrorKind::kDenied);
  }
  std::optional<Map> tree;
  if (!req.args) {
    auto decoded = rpcclient::DecodeMap(req.argsTree.is_null() ? Json::object() : req.argsTree);
    if (!decoded) return decoded.error().Wrap("cannot decode arguments of " + method);
    tree = std::move(*decoded);
  }
  return entry->handler(req.args ? *req.args : *tree, caller);
}

// A client that does not take its answer within the deadline loses the connection.
void WriteAnswer(RpcServer::Shared& s, Connection& c, const std::string& method, std::int64_t id,
                 const common::Result<Map>& result) {
  std::weak_ptr<platform::PipeConn> wconn = c.conn;
  auto timer = s.clock->AfterFunc(s.limits.readDeadline, [wconn] {
    if (auto conn = wconn.lock()) conn->Close();
  });
  {
    std::lock_guard lock(c.writeMu);
    if (auto st = rpcclient::WriteAnswer(*c.conn, id, method, result); !st.ok())
      logging::Debugf("daemon", "RPC answer to {} not delivered: {}", method, st.Message());
  }
  s.clock->Cancel(timer);
}

// Request workers outlive their requests and take the next one, so that a call costs no thread;
// a few stay idle for the next calls, the others end.
constexpr int kIdleRequestWorkers = 4;

void RequestWorker(const std::shared_ptr<RpcServer::Shared>& s) {
  inRequestTask = true;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(s->mu);
      if (s->jobs.empty() && !s->stopping && s->idleRequestWorkers >= kIdleRequestWorkers) return;
      ++s->idleRequestWorkers;
      s->jobCv.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
      --s->idleRequestWorkers;
      if (s->jobs.empty()) return;
      job = std::move(s->jobs.front().second);
      s->jobs.pop_front();
    }
    job();
  }
}

// False when the job found no worker and none could be started: it then never runs.
bool RunRequest(const std::shared_ptr<RpcServer::Shared>& s, common::TaskGroup& requests, const std::string& method,
                std::function<void()> job) {
  bool needWorker;
  std::uint64_t mine;
  {
    std::lock_guard lock(s->mu);
    mine = ++s->jobSeq;
    s->jobs.emplace_back(mine, std::move(job));
    needWorker = s->idleRequestWorkers < static_cast<int>(s->jobs.size());
    s->jobCv.notify_one();
  }
  if (!needWorker) return true;
  if (s->starter(requests, "RPC " + method, [s](std::stop_token) { RequestWorker(s); })) return true;
  // Dropped after the lock: what the job holds gives its budget back under the same lock.
  std::function<void()> dropped;
  std::lock_guard lock(s->mu);
  auto it = std::find_if(s->jobs.begin(), s->jobs.end(), [&](const auto& j) { return j.first == mine; });
  // Taken meanwhile by a worker that became free: it runs after all.
  if (it == s->jobs.end()) return true;
  dropped = std::move(it->second);
  s->jobs.erase(it);
  return false;
}

void ServeConnection(const std::shared_ptr<RpcServer::Shared>& s, const std::shared_ptr<Connection>& c,
                     const std::shared_ptr<const MethodTable>& methods, common::TaskGroup& requests) {
  for (;;) {
    std::optional<rpcclient::RefusedFrame> refused;
    // The length first: a frame too long is refused before a byte of it is read, and a frame is
    // read only once the budget has room for it.
    auto length = rpcclient::ReadFrameLength(*c->conn, s->limits.maxRequestBytes);
    if (!length) {
      if (!length.error().Is(ErrorKind::kClosed))
        logging::Debugf("daemon", "RPC connection: {}", length.error().Message());
      break;
    }
    const std::string key = c->key;
    const std::size_t charge = s->ChargeFor(*length);
    {
      std::unique_lock lock(s->mu);
      if (!s->Reserve(lock, *c, key, charge)) break;
    }
    // Handed to the request once it runs; given back at once on every other path.
    struct Held {
      std::shared_ptr<RpcServer::Shared> s;
      std::string key;
      std::size_t charge;
      ~Held() {
        if (!s) return;
        {
          std::lock_guard lock(s->mu);
          s->ReleaseLocked(key, charge);
        }
        if (charge >= kTrimAfter) GiveMemoryBack();
      }
    };
    auto held = std::make_shared<Held>();
    held->s = s;
    held->key = key;
    held->charge = charge;
    common::Result<rpcclient::Request> decoded = Error("no request");
    {
      std::string body;
      if (auto st = rpcclient::ReadFrameBody(*c->conn, *length, body); !st.ok()) {
        logging::Debugf("daemon", "RPC connection: {}", st.Message());
        break;
      }
      decoded = rpcclient::DecodeRequest(body, &refused);
    }
    if (!decoded && refused && refused->id) {
      held.reset();
      // Read whole but refused: answered (under the same write deadline), and the connection goes on.
      WriteAnswer(*s, *c, "a refused request", *refused->id, common::Result<Map>(decoded.error()));
      continue;
    }
    // Without an id no answer can be matched: the stream is not ours to serve.
    if (!decoded) {
      logging::Debugf("daemon", "RPC connection: {}", refused ? decoded.error().Message() : "malformed request");
      break;
    }
    auto request = std::make_shared<rpcclient::Request>(std::move(*decoded));
    const std::int64_t id = request->id;
    const std::string method = request->method;
    platform::PipeCaller caller = c->conn->Caller();
    const bool longPoll = s->IsLongPoll(method);
    std::optional<Error> refusal;
    {
      std::lock_guard lock(s->mu);
      if (s->stopping) {
        refusal = Error(kShuttingDown, ErrorKind::kClosed);
      } else if (s->requests[key] >= s->limits.maxRequestsPerCaller) {
        refusal = Error(kTooManyRequests, ErrorKind::kDenied);
      } else if (longPoll ? s->longPolls >= s->limits.maxLongPolls : s->inFlight >= s->limits.maxRequests) {
        refusal = Error(kServerBusy, ErrorKind::kDenied);
      } else {
        ++s->requests[key];
        ++(longPoll ? s->longPolls : s->inFlight);
        ++c->running;
        s->DisarmLocked(*c);
      }
      if (s->requests[key] == 0) s->requests.erase(key);
    }
    if (!refusal) {
      auto finished = [s, c, key, longPoll] {
        std::lock_guard lock(s->mu);
        --(longPoll ? s->longPolls : s->inFlight);
        if (--s->requests[key] <= 0) s->requests.erase(key);
        if (--c->running == 0) {
          if (s->stopping) {
            s->DropLocked(*c);
          } else if (!c->dropped) {
            s->ArmLocked(s, c);
          }
        }
        s->cv.notify_all();
      };
      auto job = [s, c, methods, request, caller, finished, held]() mutable {
        std::optional<common::Result<Map>> result;
        if (!common::RunGuarded("RPC " + request->method,
                                [&] { result = Dispatch(*methods, *request, caller); }))
          result = Error("internal error in " + request->method);
        WriteAnswer(*s, *c, request->method, request->id, *result);
        // The arguments go before the budget is given back.
        request.reset();
        held.reset();
        finished();
      };
      held.reset();
      if (RunRequest(s, requests, method, std::move(job))) continue;
      finished();
      logging::Warnf("daemon", "cannot start a task for {}", method);
      refusal = Error("cannot start a task for " + method);
    }
    WriteAnswer(*s, *c, method, id, *refusal);
  }
  std::unique_lock lock(s->mu);
  s->DisarmLocked(*c);
  s->cv.wait(lock, [&] { return c->running == 0; });
  s->conns.remove(c);
  c->dropped = true;
  c->conn->Close();
  s->cv.notify_all();
}

// Connection workers outlive their connections and take the next one: a flood of short-lived
// connections costs no thread each. A few stay idle; the others end.
constexpr int kIdleConnectionWorkers = 4;

void ConnectionWorker(const std::shared_ptr<RpcServer::Shared>& s, const std::shared_ptr<const MethodTable>& methods,
                      common::TaskGroup& requests) {
  for (;;) {
    std::shared_ptr<Connection> c;
    {
      std::unique_lock lock(s->mu);
      if (s->pending.empty() && !s->stopping && s->idleWorkers >= kIdleConnectionWorkers) return;
      ++s->idleWorkers;
      s->connCv.wait(lock, [&] { return s->stopping || !s->pending.empty(); });
      --s->idleWorkers;
      if (s->pending.empty()) return;
      c = std::move(s->pending.front());
      s->pending.pop_front();
    }
    ServeConnection(s, c, methods, requests);
  }
}

bool StartOnGroup(common::TaskGroup& group, std::string name, std::function<void(std::stop_token)> fn) {
  return group.Start(std::move(name), std::move(fn));
}

}  // namespace

RpcServer::RpcServer(std::shared_ptr<const MethodTable> methods, std::shared_ptr<common::Clock> clock,
                     ServerLimits limits, TaskStarter starter)
    : methods_(std::move(methods)), clock_(std::move(clock)), shared_(std::make_shared<Shared>()) {
  shared_->limits = limits;
  shared_->clock = clock_;
  shared_->starter = starter ? std::move(starter) : TaskStarter(StartOnGroup);
}

RpcServer::~RpcServer() { Stop(); }

common::Duration RpcServer::NextBackoff(common::Duration current) {
  using namespace std::chrono_literals;
  if (current <= common::Duration::zero()) return 5ms;
  return std::min<common::Duration>(current * 2, 1s);
}

common::Duration NextListenRetry(common::Duration current) {
  using namespace std::chrono_literals;
  if (current <= common::Duration::zero()) return 1s;
  return std::min<common::Duration>(current * 2, 30s);
}

void RpcServer::Serve(std::unique_ptr<platform::PipeListener> listener) {
  {
    std::lock_guard lock(rpcShutdownMu_);
    listener_ = listener.get();
  }
  {
    std::lock_guard lock(shared_->mu);
    shared_->serving = true;
  }
  common::Duration backoff{0};
  for (;;) {
    {
      std::lock_guard lock(rpcShutdownMu_);
      if (rpcShutdown_) break;
    }
    auto accepted = listener->Accept();
    if (!accepted) {
      {
        std::lock_guard lock(rpcShutdownMu_);
        if (rpcShutdown_) break;
      }
      logging::Debugf("daemon", "Error accepting connection: {}", accepted.error().Message());
      backoff = NextBackoff(backoff);
      clock_->SleepFor(backoff, stop_.get_token());
      continue;
    }
    backoff = common::Duration{0};
    auto c = std::make_shared<Connection>();
    c->conn = std::shared_ptr<platform::PipeConn>(std::move(*accepted));
    c->key = CallerKey(c->conn->Caller());
    bool needWorker = false;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->stopping || !shared_->AdmitLocked(c->key)) {
        logging::Debugf("daemon", "RPC connection refused: every connection of the server is busy");
        c->conn->Close();
        continue;
      }
      shared_->conns.push_back(c);
      shared_->pending.push_back(c);
      shared_->ArmLocked(shared_, c);
      needWorker = shared_->idleWorkers < static_cast<int>(shared_->pending.size());
      shared_->connCv.notify_one();
    }
    if (!needWorker) continue;
    bool started = shared_->starter(connTasks_, "RPC connection",
                                    [s = shared_, methods = methods_, this](std::stop_token) {
                                      ConnectionWorker(s, methods, requestTasks_);
                                    });
    if (!started) {
      logging::Warnf("daemon", "cannot start a task for an RPC connection");
      std::lock_guard lock(shared_->mu);
      // Whoever no worker will take is let go.
      auto it = std::find(shared_->pending.begin(), shared_->pending.end(), c);
      if (it != shared_->pending.end()) {
        shared_->pending.erase(it);
        shared_->DisarmLocked(*c);
        shared_->conns.remove(c);
        c->conn->Close();
        shared_->cv.notify_all();
      }
    }
  }
  {
    std::lock_guard lock(rpcShutdownMu_);
    listener_ = nullptr;
  }
  listener->Close();
  std::lock_guard lock(shared_->mu);
  shared_->serving = false;
  shared_->cv.notify_all();
}

common::Status RpcServer::ListenAndServe(const std::string& pipePath, const Listen& listen) {
  common::Duration wait{0};
  for (;;) {
    {
      std::lock_guard lock(rpcShutdownMu_);
      if (rpcShutdown_) return Error("the server was stopped", ErrorKind::kClosed);
    }
    auto listener = listen(pipePath);
    if (listener) {
      Serve(std::move(*listener));
      return {};
    }
    if (!listener.error().Is(ErrorKind::kExists)) return listener.error();
    wait = NextListenRetry(wait);
    logging::Warnf("daemon", "{} is held by another process ({}); trying again in {}s", pipePath,
                   platform::DescribePipeServer(pipePath),
                   std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    clock_->SleepFor(wait, stop_.get_token());
  }
}

void RpcServer::Shutdown() {
  std::lock_guard lock(rpcShutdownMu_);
  rpcShutdown_ = true;
  stop_.request_stop();
  // Wake a waiting accept at once, so that the name is released and nobody new is served.
  if (listener_) listener_->Close();
}

void RpcServer::Stop() {
  Shutdown();
  {
    std::unique_lock lock(shared_->mu);
    shared_->stopping = true;
    for (const auto& c : shared_->conns) {
      if (c->running == 0) shared_->DropLocked(*c);
    }
    shared_->cv.notify_all();
    shared_->connCv.notify_all();
    shared_->jobCv.notify_all();
    if (inRequestTask) {
      // Called by a method: its own connection cannot end before it returns.
      logging::Debugf("daemon", "RPC server stop asked by a request: not waiting for the running calls");
      return;
    }
    shared_->cv.wait(lock, [&] { return !shared_->serving; });
  }
  connTasks_.Stop();
  requestTasks_.Stop();
}

bool RpcServer::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->conns.empty(); });
}

std::size_t RpcServer::BudgetInUse() const {
  std::lock_guard lock(shared_->mu);
  return shared_->budgetUsed;
}

std::size_t RpcServer::BudgetPeak() const {
  std::lock_guard lock(shared_->mu);
  return shared_->budgetPeak;
}

std::size_t RpcServer::Workers() const { return connTasks_.Active() + requestTasks_.Active(); }

std::size_t RpcServer::Connections() const {
  std::lock_guard lock(shared_->mu);
  // A dropped connection is closed already; its worker only has to notice.
  return static_cast<std::size_t>(
      std::count_if(shared_->conns.begin(), shared_->conns.end(), [](const auto& c) { return !c->dropped; }));
}

namespace {
RpcServer& AgentServer() {
  static auto* server = new RpcServer(DaemonMethods());  // lives as long as the process
  return *server;
}
}  // namespace

void AgentRpcServer(const std::string& pipePath) {
  logging::Debugf("daemon", "Starting RpcAgentServer on {}...", pipePath);
  RegisterEventMethods(*DaemonMethods(), AgentEvents());
  auto st = AgentServer().ListenAndServe(pipePath);
  if (!st.ok() && !st.error().Is(ErrorKind::kClosed)) {
    std::fputs(fmt::format("Error listening on {}: {}\n", pipePath, st.Message()).c_str(), stderr);
    std::exit(1);
  }
}

void GracefulShutdownRPC() {
  AgentEvents()->Interrupt();
  AgentServer().Stop();
  logging::Debugf("daemon", "RPC server shutdown complete");
}

}  // namespace lumarest::daemonrpc
