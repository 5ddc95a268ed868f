#include "intern/models/app-state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace lumarest::models {
namespace {

TEST(AppStateTest, NewStateIsUnknownOnWindows) {
  AppStateManager m;
  AppState s = m.GetState();
  for (const auto* w : {&s.Internet, &s.Service, &s.Agent, &s.Tunnel, &s.Sync}) EXPECT_EQ(*w, "Unknown");
  EXPECT_EQ(s.Platform, "windows");
}

TEST(AppStateTest, SettersReplaceOneWordEach) {
  AppStateManager m;
  m.SetInternet("Online");
  m.SetService("Running");
  m.SetAgent("Stopped");
  m.SetTunnel("Starting");
  m.SetSync("Waiting");
  AppState s = m.GetState();
  EXPECT_EQ(s.Internet, "Online");
  EXPECT_EQ(s.Service, "Running");
  EXPECT_EQ(s.Agent, "Stopped");
  EXPECT_EQ(s.Tunnel, "Starting");
  EXPECT_EQ(m.GetTunnel(), "Starting");
  EXPECT_EQ(s.Sync, "Waiting");
  EXPECT_EQ(s.Platform, "windows");
}

TEST(AppStateTest, ConcurrentFirstCallsShareOneManager) {
  std::vector<AppStateManager*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &GetAppStateManager(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace lumarest::models
