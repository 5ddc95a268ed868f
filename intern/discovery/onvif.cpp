#include "intern/discovery/onvif.h"

#include <algorithm>
#include <mutex>

#include "intern/common/task.h"
#include "intern/discovery/parse.h"
#include "intern/logging/logging.h"
#include "intern/uuid/uuid.h"

namespace lumarest::discovery {

std::string BuildProbe(const std::string& messageID) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
         "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
         "<s:Header><a:Action s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
         "<a:MessageID>" +
         messageID +
         "</a:MessageID><a:ReplyTo><a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous"
         "</a:Address></a:ReplyTo><a:To s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
         "</s:Header><s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body></s:Envelope>";
}

common::Result<std::vector<std::string>> DiscoverOnvif(const std::vector<std::uint32_t>& interfaceIPs,
                                                       platform::UdpAddr target, std::chrono::milliseconds listen,
                                                       std::stop_token stop) {
  const std::string id = "urn:uuid:" + uuid::New();
  const std::string probe = BuildProbe(id);
  const bool multicast = (target.ip >> 28) == 0xE;
  std::vector<std::shared_ptr<platform::UdpSocket>> sockets;
  for (const auto ip : interfaceIPs) {
    auto s = platform::UdpSocket::Listen(platform::UdpAddr{ip, 0}.String());
    if (!s.ok()) {
      logging::Debugf("discovery", "ONVIF probe socket on {}: {}", FormatIPv4(ip), s.error().Message());
      continue;
    }
    if (multicast) {
      if (auto st = (*s)->SetMulticastInterface(ip); !st.ok()) {
        logging::Debugf("discovery", "ONVIF probe interface {}: {}", FormatIPv4(ip), st.Message());
        (*s)->Close();
        continue;
      }
    }
    if (auto st = (*s)->SendTo(reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size(), target); !st.ok()) {
      logging::Debugf("discovery", "ONVIF probe from {}: {}", FormatIPv4(ip), st.Message());
      (*s)->Close();
      continue;
    }
    sockets.push_back(*s);
  }
  if (sockets.empty()) return common::Error("no interface could send the ONVIF probe");

  std::mutex mu;
  std::vector<std::string> hosts;
  const auto deadline = std::chrono::steady_clock::now() + listen;
  {
    std::stop_callback onStop(stop, [&] {
      for (auto& s : sockets) s->Close();
    });
    common::TaskGroup readers;
    for (auto& s : sockets) {
      readers.Start("onvif-reader", [&, s](std::stop_token) {
        std::vector<std::uint8_t> buf(kMaxProbeMatchBytes);
        for (;;) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          if (left <= std::chrono::milliseconds(0) || !s->SetReadTimeout(left).ok()) return;
          platform::UdpAddr from;
          auto n = s->RecvFrom(buf.data(), buf.size(), from);
          if (!n.ok()) {
            if (n.error().Is(common::ErrorKind::kClosed) || n.error().Is(common::ErrorKind::kTimeout)) return;
            continue;  // an ICMP error from one host ends nothing
          }
          auto m = ParseProbeMatches(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
          if (!m.ok() || m->relatesTo != id) continue;
          std::lock_guard lock(mu);
          for (auto& h : m->hosts)
            if (hosts.size() < kMaxProbeMatches * 4 && std::find(hosts.begin(), hosts.end(), h) == hosts.end())
              hosts.push_back(std::move(h));
        }
      });
    }
    readers.Join();
  }
  for (auto& s : sockets) s->Close();
  return hosts;
}

}  // namespace lumarest::discovery
