#include "intern/platform/packet-handle-memory.h"

#include <algorithm>
#include <cstring>

namespace lumarest::platform {

class MemoryPacketSource::Handle : public PacketHandle {
 public:
  Handle(std::shared_ptr<MemoryPacketSource> src, int index) : src_(std::move(src)), index_(index) {}

  common::Result<std::size_t> Recv(std::span<std::uint8_t> buf, PacketAddress& addr) override {
    std::unique_lock lock(src_->mu_);
    Queue& q = *src_->queues_[index_];
    ++q.waiting;
    src_->cv_.notify_all();
    src_->cv_.wait(lock, [&] { return q.shut || q.cancel || !q.packets.empty(); });
    --q.waiting;
    if (q.shut || q.cancel) {
      q.cancel = false;
      return common::Error("packet handle shut down", common::ErrorKind::kClosed);
    }
    auto [packet, a] = std::move(q.packets.front());
    q.packets.pop_front();
    // Like the driver: a packet longer than the buffer is cut to it.
    std::size_t n = std::min(packet.size(), buf.size());
    if (n) std::memcpy(buf.data(), packet.data(), n);
    addr = a;
    return n;
  }
  common::Status Send(std::span<const std::uint8_t> packet, const PacketAddress& addr) override {
    std::lock_guard lock(src_->mu_);
    src_->sent_.push_back(Sent{index_, std::vector<std::uint8_t>(packet.begin(), packet.end()), addr});
    src_->cv_.notify_all();
    return common::Ok();
  }
  void CalcChecksums(std::span<std::uint8_t> packet, PacketAddress&) override { CalcChecksumsPortable(packet); }
  void Shutdown() override {
    std::lock_guard lock(src_->mu_);
    src_->queues_[index_]->shut = true;
    src_->cv_.notify_all();
  }
  void Cancel() override {
    std::lock_guard lock(src_->mu_);
    auto& q = *src_->queues_[index_];
    if (q.waiting > 0) q.cancel = true;
    src_->cv_.notify_all();
  }
  void Close() override {
    std::lock_guard lock(src_->mu_);
    src_->queues_[index_]->shut = true;
    src_->opens_[index_].closed = true;
    src_->cv_.notify_all();
  }
  ~Handle() override {
    std::lock_guard lock(src_->mu_);
    src_->queues_[index_]->shut = true;
    src_->opens_[index_].closed = true;
  }

 private:
  std::shared_ptr<MemoryPacketSource> src_;
  int index_;
};

std::shared_ptr<MemoryPacketSource> MemoryPacketSource::Make() {
  return std::shared_ptr<MemoryPacketSource>(new MemoryPacketSource());
}

PacketOpener MemoryPacketSource::Opener() {
  auto self = shared_from_this();
  return [self](const PacketOpenRequest& req) -> common::Result<std::unique_ptr<PacketHandle>> {
    auto filter = PacketFilter::Compile(req.filter);
    std::lock_guard lock(self->mu_);
    for (auto it = self->failures_.begin(); it != self->failures_.end(); ++it) {
      if (req.filter.find(it->first) != std::string::npos) {
        common::Error e = it->second;
        self->failures_.erase(it);
        return e;
      }
    }
    if (!filter) return filter.error();
    self->opens_.push_back(Open{req, false});
    auto q = std::make_unique<Queue>();
    q->filter = *filter;
    self->queues_.push_back(std::move(q));
    return std::unique_ptr<PacketHandle>(new Handle(self, static_cast<int>(self->opens_.size() - 1)));
  };
}

void MemoryPacketSource::FailOpen(std::string filterPart, common::Error error) {
  std::lock_guard lock(mu_);
  failures_.emplace_back(std::move(filterPart), std::move(error));
}

void MemoryPacketSource::SetLocal(std::set<std::uint32_t> addrs) {
  std::lock_guard lock(mu_);
  local_ = std::move(addrs);
}

int MemoryPacketSource::Push(std::vector<std::uint8_t> packet, PacketAddress addr) {
  std::lock_guard lock(mu_);
  PacketFilter::Context ctx{addr.Outbound(), [this](std::uint32_t a) { return local_.count(a) > 0; }};
  int best = -1;
  for (std::size_t i = 0; i < opens_.size(); ++i) {
    if (opens_[i].closed || queues_[i]->shut || opens_[i].request.layer != addr.Layer()) continue;
    if (!queues_[i]->filter.Matches(packet, ctx)) continue;
    if (best < 0 || opens_[i].request.priority > opens_[best].request.priority) best = static_cast<int>(i);
  }
  if (best >= 0) {
    queues_[best]->packets.emplace_back(std::move(packet), addr);
    cv_.notify_all();
  }
  return best;
}

void MemoryPacketSource::PushTo(int handle, std::vector<std::uint8_t> packet, PacketAddress addr) {
  std::lock_guard lock(mu_);
  queues_[handle]->packets.emplace_back(std::move(packet), addr);
  cv_.notify_all();
}

bool MemoryPacketSource::WaitIdle(int handle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto& q = *queues_[handle];
    return q.packets.empty() && (q.waiting > 0 || q.shut);
  });
}

std::vector<MemoryPacketSource::Open> MemoryPacketSource::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

std::vector<MemoryPacketSource::Sent> MemoryPacketSource::TakeSent() {
  std::lock_guard lock(mu_);
  return std::exchange(sent_, {});
}

}  // namespace lumarest::platform
