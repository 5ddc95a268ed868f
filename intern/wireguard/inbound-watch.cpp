#include "intern/wireguard/inbound-watch.h"

#include <fmt/format.h>

#include <vector>

namespace lumarest::wireguard {

std::string InboundFilter(const std::set<std::uint16_t>& ports) {
  if (ports.empty()) return {};
  std::string in, out;
  for (auto p : ports) {
    in += fmt::format("{}tcp.DstPort == {}", in.empty() ? "" : " or ", p);
    out += fmt::format("{}tcp.SrcPort == {}", out.empty() ? "" : " or ", p);
  }
  // The SYN-ACKs too: what a source must acknowledge to earn its route.
  return "(inbound and tcp and (" + in + ")) or (outbound and tcp.Syn and tcp.Ack and (" + out + "))";
}

PacketInboundWatch::PacketInboundWatch(platform::PacketOpener opener, InboundPolicy policy,
                                       std::shared_ptr<common::Clock> clock, UplinkBypass& bypass)
    : opener_(std::move(opener)),
      policy_(std::move(policy)),
      clock_(clock ? std::move(clock) : common::RealClock()),
      bypass_(bypass) {}

PacketInboundWatch::~PacketInboundWatch() { Stop(); }

common::Status PacketInboundWatch::Start(int ifIndex) {
  std::lock_guard lock(runMu_);
  if (handle_) return common::Ok();
  const std::string filter = InboundFilter(policy_.allowedPorts);
  if (filter.empty()) return common::Error("no allowed ports");
  if (!opener_) return common::Error("packet capture is not available", common::ErrorKind::kNotExist);
  platform::PacketOpenRequest req;
  req.filter = filter;
  req.layer = platform::PacketLayer::kNetwork;
  req.priority = 0;
  auto h = opener_(req);
  if (!h) return h.error();
  handle_ = std::move(*h);
  decide_ = std::make_unique<InboundBypass>(
      policy_, clock_, [this](const std::string& a) { Route(a); }, [this](const std::string& a) { Unroute(a); });
  decide_->Start();
  reader_ = std::jthread([this, handle = handle_.get(), decide = decide_.get(),
                          idx = static_cast<std::uint32_t>(ifIndex)](std::stop_token stop) {
    Read(stop, handle, decide, idx);
  });
  return common::Ok();
}

void PacketInboundWatch::Stop() {
  std::lock_guard lock(runMu_);
  if (!handle_) return;
  reader_.request_stop();
  handle_->Shutdown();
  handle_->Cancel();
  reader_.join();
  reader_ = {};
  handle_->Close();
  handle_.reset();
  // Joins the worker, then unroutes what is left.
  decide_.reset();
}

void PacketInboundWatch::Read(std::stop_token stop, platform::PacketHandle* handle, InboundBypass* decide,
                              std::uint32_t ifIndex) {
  std::vector<std::uint8_t> buf(65535);
  platform::PacketAddress addr;
  while (!stop.stop_requested()) {
    auto n = handle->Recv(buf, addr);
    if (!n) {
      if (stop.stop_requested() || n.error().Is(common::ErrorKind::kClosed)) return;
      continue;
    }
    // Only the uplink's traffic: the same port on another interface is not this bypass's concern.
    if (addr.IfIdx() == ifIndex)
      if (auto seg = ParseInboundSegment(buf.data(), *n)) {
        seg->outbound = addr.Outbound();
        decide->OnSegment(*seg);
      }
    (void)handle->Send(std::span<const std::uint8_t>(buf.data(), *n), addr);
  }
}

void PacketInboundWatch::Route(const std::string& address) {
  if (!bypass_.RouteInbound(address)) return;
  std::lock_guard lock(ownedMu_);
  owned_.insert(address);
}

void PacketInboundWatch::Unroute(const std::string& address) {
  {
    std::lock_guard lock(ownedMu_);
    if (!owned_.erase(address)) return;
  }
  bypass_.ForgetDest(address);
}

}  // namespace lumarest::wireguard
