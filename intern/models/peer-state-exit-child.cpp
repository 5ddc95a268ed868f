// A program that records one peer state, asks for a save and returns from main at once: the
// exit test checks that the save is on disk afterwards.
//   peer-state-exit-child DATA_ROOT NODE_ID
#include <cstdio>
#include <string>

#include "intern/config/paths.h"
#include "intern/models/peer-state.h"

using namespace lumarest;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  config::SetDirsForTest(argv[1]);
  auto& m = models::GetPeerStateManager();
  m.UpdatePeerState(argv[2], models::PeerState{.GUID = "exit-guid", .IsAlive = true});
  m.Save();
  models::FinishBackgroundWork();
  return 0;
}
