#pragma once
// Tests: the recording request client, where every method not answered fails as a pipe nobody
// serves and Calls() lists the methods called.
#include <string>
#include <vector>

#include "intern/client/recording-client-test.h"

namespace lumarest::screens::testing {

class FakeClient final : public client::testing::RecordingClient {
 public:
  FakeClient() { AgentDown(); }
  std::vector<std::string> Calls() const { return Methods(); }
};

}  // namespace lumarest::screens::testing
