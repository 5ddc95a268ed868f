#pragma once
// Hands each probe result to the waiter registered for its nonce; results nobody waits for go to
// the unmatched handler.
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <unordered_map>

#include "pkg/connproxy/proxy.h"

namespace lumarest::connproxy {

class ProbeWaiters : public std::enable_shared_from_this<ProbeWaiters> {
 public:
  class Waiter {
   public:
    // The result and true, or an empty result and false once the time-out has passed on the clock
    // or the waiters have been stopped.
    std::pair<ProbeResult, bool> Wait(common::Duration timeout);
    void Cancel();
    const Nonce& GetNonce() const { return nonce_; }

   private:
    friend class ProbeWaiters;
    Waiter(std::shared_ptr<ProbeWaiters> w, const Nonce& n) : w_(std::move(w)), nonce_(n), ch_(std::make_shared<common::Channel<ProbeResult>>(1)) {}
    std::shared_ptr<ProbeWaiters> w_;
    Nonce nonce_;
    std::shared_ptr<common::Channel<ProbeResult>> ch_;
  };

  static std::shared_ptr<ProbeWaiters> New(std::function<void(const ProbeResult&)> unmatched,
                                           std::shared_ptr<common::Clock> clock = nullptr);

  // Dispatches until the channel is closed or stop is requested.
  void Run(ProbeChannel& results, std::stop_token stop = {});
  // Replaces any waiter of the same nonce.
  std::shared_ptr<Waiter> Register(const Nonce& nonce);
  // The owner's shutdown: every wait ends at once, now and from now on.
  void Stop();

 private:
  struct Hash {
    std::size_t operator()(const Nonce& n) const;
  };
  ProbeWaiters() = default;
  // True when the waiter was still filed (no result had been taken for it).
  bool Remove(const Nonce& nonce, const std::shared_ptr<common::Channel<ProbeResult>>& ch);

  std::mutex mu_;
  std::unordered_map<Nonce, std::shared_ptr<common::Channel<ProbeResult>>, Hash> waiters_;
  bool stopped_ = false;
  std::function<void(const ProbeResult&)> unmatched_;
  std::shared_ptr<common::Clock> clock_;
};

}  // namespace lumarest::connproxy
