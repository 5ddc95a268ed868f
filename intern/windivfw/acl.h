#pragma once
// Inbound access rules: an ordered list, first match decides. Rules are compiled when they are
// set (addresses parsed once; a run of single-address rules that differ only in their source
// becomes one hash lookup), so a packet costs no parsing and no allocation.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::windivfw {

struct ACLRule {
  std::string Name;
  std::string Direction;
  std::string SourceIP;
  std::string DestIP;
  std::string Protocol;
  std::uint16_t DestPort = 0;
  std::string Action;
};

enum class ACLAction : std::uint8_t { kAllow, kDrop, kReject };

// The protocol word of a packet: "icmp", "tcp", "udp", "proto-N".
std::string ProtocolWord(std::uint8_t proto);

common::Status ValidateRules(const std::vector<ACLRule>& rules);

class ACL {
 public:
  struct Compiled;
  // What decided a packet: the action and the rule's name, valid while the decision is held.
  struct Decision {
    ACLAction action = ACLAction::kAllow;
    std::shared_ptr<const Compiled> rules;  // set by the copying form only
    const Compiled* view = nullptr;
    int rule = -1;  // -1: no rule matched ("default-allow")
    const std::string& Name() const;
    std::string_view ActionText() const;
  };

  static common::Result<std::unique_ptr<ACL>> New(const std::vector<ACLRule>& rules);
  // Replaces the rules; on a validation error the rules in force stay.
  common::Status UpdateRules(const std::vector<ACLRule>& rules);
  // The fast path: direction "input" is the only one the gateway asks.
  Decision Decide(bool input, std::uint32_t src, std::uint32_t dst, std::uint8_t proto, std::uint16_t port) const;
  // The same on a snapshot the caller holds: no reference count moves per packet.
  static Decision Decide(const std::shared_ptr<const Compiled>& rules, bool input, std::uint32_t src,
                         std::uint32_t dst, std::uint8_t proto, std::uint16_t port);
  std::shared_ptr<const Compiled> Snapshot() const;
  // The action and the deciding rule's name, direction and addresses as texts.
  std::pair<std::string, std::string> Evaluate(const std::string& direction, const std::string& src,
                                               const std::string& dst, const std::string& protoWord,
                                               std::uint16_t port) const;
  std::size_t Size() const;

 private:
  ACL() = default;
  mutable std::mutex mu_;  // guards the pointer only; a compiled list never changes
  std::shared_ptr<const Compiled> rules_;
};

}  // namespace lumarest::windivfw
