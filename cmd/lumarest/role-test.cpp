#include "cmd/lumarest/role.h"

#include <gtest/gtest.h>

namespace lumarest::entry {
namespace {

TEST(RoleTest, TunnelServiceOnlyForTheExactTwoArgumentForm) {
  struct Case {
    std::vector<std::string> args;
    bool inService;
    Role want;
  };
  const Case cases[] = {
      {{"/service", "lwg0"}, false, Role::kTunnelService},
      {{"/service", "lwg0"}, true, Role::kTunnelService},
      {{"/service"}, false, Role::kCommandLine},
      {{"/service", "lwg0", "extra"}, false, Role::kCommandLine},
      {{"/SERVICE", "lwg0"}, false, Role::kCommandLine},
      {{"/service", "lwg0", "extra"}, true, Role::kService},
      {{"status"}, true, Role::kService},
      {{}, false, Role::kCommandLine},
      {{"run"}, false, Role::kCommandLine},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseRole(c.args, c.inService), c.want) << (c.args.empty() ? "" : c.args[0]) << " " << c.args.size();
  }
}

TEST(RoleTest, AgentConfigVariantForServiceOrExactRun) {
  EXPECT_TRUE(WantsAgentConfigVariant({"run"}, false));
  EXPECT_FALSE(WantsAgentConfigVariant({"RUN"}, false));
  EXPECT_TRUE(WantsAgentConfigVariant({"SYNC"}, false));
  EXPECT_FALSE(WantsAgentConfigVariant({"sy"}, false));
  EXPECT_FALSE(WantsAgentConfigVariant({}, false));
  EXPECT_TRUE(WantsAgentConfigVariant({"status"}, true));
}

}  // namespace
}  // namespace lumarest::entry
