#pragma once
// The WireGuard tables of "wg", "wgw", "wgf", "wgk", "wga" and "wg1": the live devices as the
// driver reports them, joined with what the agent knows of each peer.
#include <map>
#include <string>
#include <vector>

#include "cmd/lumarest/screens/fetchers.h"
#include "intern/common/clock.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"
#include "intern/wireguard/device.h"

namespace lumarest::screens {

enum class WGForm {
  kStandard,  // wg, wgw
  kFull,      // wgf: with public keys and allowed networks
  kKeys,      // wgk: with public keys, the driver's first peer first
  kFlags,     // wga
  kBlocks,    // wg1
};

struct WGInputs {
  models::Config cfg;
  std::map<std::string, models::Peer> byKey;  // base64 public key -> the agent's record
  std::map<std::string, models::PeerState> states;
  CloakInfo cloak;
  std::vector<wireguard::Device> devices;
  common::TimePoint now{};
};
// Hub servers first, then the current peers: a peer replaces a server of the same key.
std::map<std::string, models::Peer> KeyMap(const std::vector<models::Peer>& servers,
                                           const std::vector<models::Peer>& peers);
std::string RenderWG(const WGInputs& in, WGForm form, const std::string& filter);

// Reads the devices and the agent and prints. An unreadable device list writes the dated error
// on standard error and ends the process with status 1.
void StatusWG(const std::string& filter);
void StatusWGF(const std::string& filter);
void StatusWGFDirect(const std::string& filter);
void StatusWGK(const std::string& filter);
void StatusWGA(const std::string& filter);
void StatusWG1(const std::string& filter);

}  // namespace lumarest::screens
