#pragma once
// The agent's event queue: a few pending events, posted without blocking and handed out one per
// "Daemon.WaitForEvent" call.
#include <memory>
#include <string>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/common/clock.h"
#include "intern/common/fields.h"

namespace lumarest::daemonrpc {

inline constexpr const char* kEventSyncComplete = "sync_complete";
inline constexpr const char* kEventVdevChanged = "vdev_changed";
inline constexpr const char* kEventTimeout = "timeout";
inline constexpr std::size_t kEventQueueCapacity = 2;
inline constexpr std::chrono::seconds kEventWait{15};

struct DaemonEvent {
  std::string Type;

  static constexpr auto Fields() { return std::make_tuple(common::Field("Type", &DaemonEvent::Type)); }
  bool operator==(const DaemonEvent& o) const { return common::FieldsEqual(*this, o); }
};

class EventQueue {
 public:
  explicit EventQueue(std::shared_ptr<common::Clock> clock = common::RealClock(),
                      std::size_t capacity = kEventQueueCapacity);
  // Never blocks; false when the queue was full and the event is lost.
  bool Emit(const std::string& type);
  // The type of the next event, or "timeout" when none arrives within wait.
  std::string WaitForEvent(common::Duration wait = kEventWait);
  std::size_t Pending() const;
  // From now on every wait, running or new, answers "timeout" at once: the server is stopping.
  void Interrupt();

 private:
  struct State;
  std::shared_ptr<common::Clock> clock_;
  std::shared_ptr<State> state_;
};

// The agent's queue, made on first use.
std::shared_ptr<EventQueue> AgentEvents();
void EmitEvent(const std::string& type);

// "Daemon.WaitForEvent" on the queue: arguments ignored, reply "Type".
void RegisterEventMethods(MethodTable& methods, std::shared_ptr<EventQueue> queue);

}  // namespace lumarest::daemonrpc
