#include "intern/rpcclient/register-types.h"

#include <map>
#include <string>
#include <vector>

#include "intern/models/alerts.h"
#include "intern/models/app-state.h"
#include "intern/models/config.h"
#include "intern/models/exchange-records.h"
#include "intern/models/peer-state.h"
#include "intern/rpcclient/codec.h"
#include "pkg/services/services.h"

namespace lumarest::rpcclient {

// Texts, flags, integers, reals, times, lists of texts and integers, and lists and maps of
// values are built into the codec; these are the records.
void RegisterTypes() {
  RegisterKind<models::AppState>("AppState");
  RegisterKind<models::Config>("Config");
  RegisterKind<models::Credentials>("Credentials");
  RegisterKind<models::Peer>("Peer");
  RegisterKind<models::Route>("Route");
  RegisterKind<models::Routes>("Routes");
  RegisterKind<models::Wireguard>("Wireguard");
  RegisterKind<models::Alerts>("Alerts");
  RegisterKind<std::vector<models::Peer>>("[]Peer");
  RegisterKind<std::vector<models::Route>>("[]Route");
  RegisterKind<models::ACLEntry>("ACLEntry");
  RegisterKind<models::ACL>("ACL");
  RegisterKind<std::vector<models::ACLEntry>>("[]ACLEntry");
  RegisterKind<std::vector<models::IDCheckResult>>("[]IDCheckResult");
  RegisterKind<std::vector<models::IDProbeResult>>("[]IDProbeResult");
  RegisterKind<std::vector<services::Def>>("[]Def");
  RegisterKind<std::map<std::string, models::PeerState>>("map[string]PeerState");
  RegisterKind<models::Alert>("Alert");
  RegisterKind<std::vector<models::Alert>>("[]Alert");
}

}  // namespace lumarest::rpcclient
