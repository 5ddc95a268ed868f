#include "intern/client/views.h"

#include <map>
#include <mutex>

#include "intern/models/peer-state.h"
#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/register-types.h"

namespace lumarest::client {

void RegisterViewKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    rpcclient::RegisterTypes();
    rpcclient::RegisterKind<std::map<std::string, models::PeerState>>("map[string]PeerState");
    rpcclient::RegisterKind<DevicePeers>("map[string]DevicePeer");
  });
}

}  // namespace lumarest::client
