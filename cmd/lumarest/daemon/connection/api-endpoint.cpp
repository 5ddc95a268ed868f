#include "cmd/lumarest/daemon/connection/api-endpoint.h"

#include "cmd/lumarest/daemon/datapath/proxy-control.h"
#include "intern/apiserver/api-server.h"
#include "intern/wireguard/tunnel.h"
#include "pkg/connproxy/proxy.h"

namespace lumarest::daemon::signalling {

void HostAPIServer(std::stop_token stop) {
  apiserver::Hooks hooks;
  hooks.TunnelRunning = [] { return wireguard::GetTunnelState(); };
  hooks.ProxyLocalEndpoint = [](const models::Peer& peer, const std::string& endpoint) {
    auto proxy = datapath::GetProxy();
    return proxy && proxy->RoamPeer(peer.GUID, endpoint) > 0;
  };
  apiserver::SetHooks(std::move(hooks));
  apiserver::HostAPIServer(stop);
}

void ShutdownAPIServer() { apiserver::ShutdownAPIServer(); }

}  // namespace lumarest::daemon::signalling
