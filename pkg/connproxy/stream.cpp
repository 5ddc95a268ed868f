// Streams attached to entries beside UDP, and the path rules that move watched entries between
// the two.
#include "pkg/connproxy/proxy-internal.h"

namespace lumarest::connproxy {

using common::TimePoint;

// The leg's handle: the proxy may be gone before the leg lets go of it.
class Proxy::Link : public StreamLink, public std::enable_shared_from_this<Link> {
 public:
  Link(std::weak_ptr<Proxy> p, EntryPtr pc, std::shared_ptr<StreamBox> box, std::string guid)
      : p_(std::move(p)), pc_(std::move(pc)), box_(std::move(box)), guid_(std::move(guid)) {}

  void Deliver(std::span<const std::uint8_t> datagram) override {
    if (datagram.size() < 4) return;
    auto p = p_.lock();
    if (!p) return;
    TimePoint now = p->Now();
    pc_->Touch(now);
    // Sends only read the bytes.
    platform::UdpMessage m{const_cast<std::uint8_t*>(datagram.data()), datagram.size(), datagram.size(),
                           UdpAddr::Unpack(p->wgAddr_.load())};
    p->DeliverToWG(pc_, &m, 1, nullptr, now, true);
  }

  void Detach() override {
    std::lock_guard lock(pc_->streamMu);
    if (pc_->stream.load() == box_) pc_->StoreStream(nullptr);
  }

  std::shared_ptr<StreamLink> Reattach() override {
    auto p = p_.lock();
    if (!p) return nullptr;
    EntryPtr now;
    {
      std::shared_lock lock(p->peersMu_);
      now = p->RegisteredByGUIDLocked(guid_);
    }
    if (!now) {
      Detach();
      return nullptr;
    }
    if (now == pc_) return pc_->stream.load() == box_ ? shared_from_this() : nullptr;
    Detach();
    return p->AttachStream(guid_, box_->s, box_->mode);
  }

 private:
  std::weak_ptr<Proxy> p_;
  EntryPtr pc_;
  std::shared_ptr<StreamBox> box_;
  std::string guid_;
};

std::shared_ptr<StreamLink> Proxy::AttachStream(const std::string& guid, std::shared_ptr<PacketStream> stream,
                                                StreamMode mode) {
  if (guid.empty() || !stream) return nullptr;
  EntryPtr e;
  {
    std::shared_lock lock(peersMu_);
    e = RegisteredByGUIDLocked(guid);
  }
  if (!e) return nullptr;
  auto box = std::make_shared<StreamBox>(StreamBox{std::move(stream), mode});
  {
    std::lock_guard lock(e->streamMu);
    e->StoreStream(box);
  }
  return std::make_shared<Link>(weak_from_this(), e, std::move(box), guid);
}

bool Proxy::HasRegisteredGUID(const std::string& guid) const {
  if (guid.empty()) return false;
  std::shared_lock lock(peersMu_);
  return RegisteredByGUIDLocked(guid) != nullptr;
}

std::function<void()> Proxy::WatchPath(const std::string& guid) {
  bool start = false;
  {
    std::lock_guard lock(pathMu_);
    pathGUIDs_.insert(guid);
    start = !std::exchange(pathStarted_, true);
  }
  // A clock timer, so that a manual clock runs the round inside its Advance. Stop cancels it.
  if (start) Repeat([] { return common::Duration(kPathTick); }, &Proxy::PathRound);
  std::weak_ptr<Proxy> weak = weak_from_this();
  return [weak, guid] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->pathMu_);
      self->pathGUIDs_.erase(guid);
    }
    std::shared_lock lock(self->peersMu_);
    if (EntryPtr e = self->RegisteredByGUIDLocked(guid))
      e->flags.fetch_and(static_cast<std::uint8_t>(~Entry::kWatched), std::memory_order_relaxed);
  };
}

bool Proxy::PathWantsStream(const std::string& guid) const {
  std::shared_lock lock(peersMu_);
  EntryPtr e = RegisteredByGUIDLocked(guid);
  return e && (e->flags.load(std::memory_order_relaxed) & Entry::kWatched) && e->path.onStream.load();
}

std::pair<bool, TimePoint> Proxy::StreamPath(const std::string& guid) const {
  EntryPtr e;
  {
    std::shared_lock lock(peersMu_);
    e = RegisteredByGUIDLocked(guid);
  }
  if (!e) return {false, TimePoint{}};
  auto box = e->stream.load();
  if (!box) return {false, TimePoint{}};
  switch (box->mode) {
    case StreamMode::kAlways:
      return {true, TimePoint{}};
    case StreamMode::kFollowInbound:
      return {e->inViaStream.load(), TimePoint{}};
    case StreamMode::kPathDecides:
      break;
  }
  std::lock_guard lock(e->path.mu);
  return {e->path.d.onStream, e->path.d.onStream ? e->path.d.since : TimePoint{}};
}

bool Proxy::UseStream(const Entry& e, const StreamBox& box) {
  switch (box.mode) {
    case StreamMode::kAlways:
      return true;
    case StreamMode::kPathDecides:
      return e.path.onStream.load(std::memory_order_relaxed);
    case StreamMode::kFollowInbound:
      return e.inViaStream.load(std::memory_order_relaxed);
  }
  return false;
}

void Proxy::StreamOut(const EntryPtr& e, PacketStream& s, const platform::UdpMessage* in, int n, TimePoint now) {
  for (int i = 0; i < n; ++i) {
    // Only WireGuard speaks to an entry's loopback socket; anything else goes nowhere.
    if (in[i].len <= 3 || !FromWireGuard(in[i].addr, now)) continue;
    if (in[i].data[0] == kWGInitiation) e->NoteInit(now);
    s.Send({in[i].data, in[i].len});
  }
}

void Proxy::PathRound() {
  std::vector<std::string> guids;
  {
    std::lock_guard lock(pathMu_);
    guids.assign(pathGUIDs_.begin(), pathGUIDs_.end());
  }
  for (const auto& guid : guids) {
    if (pathRoundHook_) pathRoundHook_(guid);
    EntryPtr e;
    std::string name;
    {
      std::shared_lock lock(peersMu_);
      e = RegisteredByGUIDLocked(guid);
      if (!e) continue;
      {
        // The watch may have ended since the list was taken: its end clears the flag after
        // leaving the list, so the flag is set only while the GUID is still in it.
        std::lock_guard watch(pathMu_);
        if (!pathGUIDs_.count(guid)) continue;
        e->flags.fetch_or(Entry::kWatched, std::memory_order_relaxed);
      }
      name = e->name.empty() ? guid : e->name;
    }
    StepPath(e, name, guid);
  }
}

void Proxy::StepPath(const EntryPtr& e, const std::string& name, const std::string& guid) {
  PathDecider::Outcome out;
  {
    std::lock_guard lock(e->path.mu);
    const TimePoint now = Now();
    const auto pong = e->path.pongAt.load();
    const auto send = e->path.sendSince.load();
    out = e->path.d.Step(now, pong ? FromNs(pong) : TimePoint{}, send ? FromNs(send) : TimePoint{});
    e->path.onStream.store(e->path.d.onStream);
  }
  if (!out.message.empty()) Info("path {}: {}", name, out.message);
  if (!out.probe) return;
  const UdpAddr to = e->OutboundAddr();
  auto sock = conn_.load();
  if (to.IsZero() || !sock) return;
  (void)SendProbeOn(sock, to, e->cloaked.load(), GenerateNonce(), guid, false);
}

}  // namespace lumarest::connproxy
