#include "intern/models/peer-state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/system.h"

namespace lumarest::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PeerStateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lumarest-peerstate-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    config::SetDirsForTest(root_.string());
    fs::create_directories(fs::path(config::Dirs().peerStateFile).parent_path());
    ResetPeerStateManagerForTest();
    system::SetFreeSpaceFuncForTest(nullptr);
    logging::SetSinkForTest([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    ResetPeerStateManagerForTest();
    system::SetFreeSpaceFuncForTest(nullptr);
    logging::SetSinkForTest(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string ReadFile() const {
    std::ifstream in(config::Dirs().peerStateFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Logged(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  fs::path root_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(PeerStateStoreTest, FirstStartCreatesEmptyFileWithFinalLineFeed) {
  auto& m = GetPeerStateManager();
  m.WaitForSavesForTest();
  EXPECT_EQ(ReadFile(), "{\n  \"Peers\": {}\n}\n");
}

TEST_F(PeerStateStoreTest, SaveAndReloadKeepsRecordsSortedAndKeyedByNodeID) {
  auto& m = GetPeerStateManager();
  PeerState b;
  b.NodeID = "other";  // the key wins
  b.ConnectMethod = kStateLocal;
  b.IsAliveWGHub = true;
  b.DirectCheckFailed = 3;
  b.LastContact = Time(std::chrono::seconds(1'700'000'000));
  m.UpdatePeerState("node-b", b);
  PeerState a;
  a.RelayHost = "relay-1";
  a.TestMode = ConnTestState{.NodeID = "node-a", .TestType = "relay", .IsActive = true, .Duration = 60};
  m.UpdatePeerState("node-a", a);
  EXPECT_EQ(m.GetPeerState("node-b").first.NodeID, "node-b");
  m.Save();
  m.WaitForSavesForTest();

  const std::string text = ReadFile();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_LT(text.find("\"node-a\""), text.find("\"node-b\""));
  EXPECT_NE(text.find("\"FirstSync\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(text.find("\"ConnectMethod\": 2"), std::string::npos);
  // RelayHost is left out when empty: only node-a has it.
  EXPECT_EQ(text.find("\"RelayHost\""), text.rfind("\"RelayHost\""));

  ResetPeerStateManagerForTest();
  auto& again = GetPeerStateManager();
  auto [gotB, foundB] = again.GetPeerState("node-b");
  ASSERT_TRUE(foundB);
  EXPECT_EQ(gotB.NodeID, "node-b");
  EXPECT_EQ(gotB.ConnectMethod, kStateLocal);
  EXPECT_TRUE(gotB.IsAliveWGHub);
  EXPECT_EQ(gotB.LastContact, b.LastContact);
  auto [gotA, foundA] = again.GetPeerState("node-a");
  ASSERT_TRUE(foundA);
  ASSERT_TRUE(gotA.TestMode.has_value());
  EXPECT_EQ(gotA.TestMode->Duration, 60);
  EXPECT_EQ(gotA.RelayHost, "relay-1");
  EXPECT_FALSE(again.GetPeerState("missing").second);
}

TEST_F(PeerStateStoreTest, CorruptFileIsLoggedAndOverwrittenByNextSave) {
  std::ofstream(config::Dirs().peerStateFile) << "{not json";
  auto& m = GetPeerStateManager();
  EXPECT_TRUE(Logged("Failed to read peer state file: "));
  EXPECT_TRUE(m.Snapshot().empty());
  m.UpdatePeerState("n1", PeerState{});
  m.Save();
  m.WaitForSavesForTest();
  EXPECT_NE(ReadFile().find("\"n1\""), std::string::npos);
}

TEST_F(PeerStateStoreTest, NoRoomKeepsThePreviousFile) {
  auto& m = GetPeerStateManager();
  m.WaitForSavesForTest();
  const std::string before = ReadFile();
  system::SetFreeSpaceFuncForTest([](const std::string&) -> common::Result<std::uint64_t> { return 1000; });
  m.UpdatePeerState("n1", PeerState{});
  m.Save();
  m.WaitForSavesForTest();
  EXPECT_EQ(ReadFile(), before);
  EXPECT_TRUE(Logged("Cannot save peer state: "));
  EXPECT_TRUE(m.GetPeerState("n1").second);
}

TEST_F(PeerStateStoreTest, ModifyChangesOneEntryInPlaceWithoutLosingOtherWriters) {
  auto& m = GetPeerStateManager();
  m.UpdatePeerState("n1", PeerState{.IsAlive = true, .ConnectMethod = kStateRelayed});
  bool sawN1 = false, sawNew = true;
  m.ModifyPeerState("n1", [&](PeerState& st, bool found) {
    sawN1 = found;
    st.IsAliveWG = true;
  });
  m.ModifyPeerState("n2", [&](PeerState& st, bool found) {
    sawNew = found;
    EXPECT_EQ(st.NodeID, "n2");
    st.IsAliveWG = true;
  });
  EXPECT_TRUE(sawN1);
  EXPECT_FALSE(sawNew);
  auto [n1, f1] = m.GetPeerState("n1");
  EXPECT_TRUE(n1.IsAlive);
  EXPECT_TRUE(n1.IsAliveWG);
  EXPECT_EQ(n1.ConnectMethod, kStateRelayed);
  auto [n2, f2] = m.GetPeerState("n2");
  ASSERT_TRUE(f2);
  EXPECT_EQ(n2, (PeerState{.NodeID = "n2", .IsAliveWG = true}));

  // Two writers changing different fields of one entry: every change of both survives.
  constexpr int kRounds = 2000;
  std::thread counter([&] {
    for (int i = 0; i < kRounds; ++i) m.ModifyPeerState("n1", [](PeerState& st, bool) { ++st.DirectCheckFailed; });
  });
  for (int i = 0; i < kRounds; ++i) m.ModifyPeerState("n1", [i](PeerState& st, bool) { st.IsAliveWG = i % 2 == 0; });
  counter.join();
  EXPECT_EQ(m.GetPeerState("n1").first.DirectCheckFailed, kRounds);
}

// The shared copy stays the same while nothing changes and follows every kind of change.
TEST_F(PeerStateStoreTest, SharedSnapshotIsTheSameUntilTheStoreChanges) {
  auto& m = GetPeerStateManager();
  m.UpdatePeerState("n1", PeerState{.IsAlive = true});
  auto first = m.SharedSnapshot();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(m.SharedSnapshot(), first);
  // A change that leaves the entry as it was is no change.
  m.ModifyPeerState("n1", [](PeerState& st, bool) { st.IsAlive = true; });
  EXPECT_EQ(m.SharedSnapshot(), first);
  struct Step {
    const char* name;
    std::function<void()> change;
    std::size_t size;
  } steps[] = {
      {"modify", [&] { m.ModifyPeerState("n1", [](PeerState& st, bool) { st.IsAliveWG = true; }); }, 1},
      {"update", [&] { m.UpdatePeerState("n2", PeerState{}); }, 2},
      {"clear", [&] { m.Clear(); }, 0},
  };
  auto before = first;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    auto now = m.SharedSnapshot();
    EXPECT_NE(now, before);
    EXPECT_EQ(*now, m.Snapshot());
    EXPECT_EQ(now->size(), s.size);
    before = now;
  }
  // A copy handed out earlier is never changed.
  EXPECT_TRUE(first->at("n1").IsAlive);
  EXPECT_FALSE(first->at("n1").IsAliveWG);
}

#ifdef PEER_STATE_EXIT_CHILD
// A save asked for just before main returns is on disk when the process has ended, and the exit
// leaves nothing running that reads freed memory (the sanitizer build fails the child's status).
TEST_F(PeerStateStoreTest, ASavePendingAtExitIsWrittenBeforeMainReturns) {
  for (int run = 0; run < 5; ++run) {
    const fs::path data = root_ / ("exit-" + std::to_string(run));
    config::SetDirsForTest(data.string());
    fs::create_directories(fs::path(config::Dirs().peerStateFile).parent_path());
    const std::string node = "node-" + std::to_string(run);
    const fs::path out = root_ / ("child-output-" + std::to_string(run) + ".txt");
    const std::string cmd = std::string("'") + PEER_STATE_EXIT_CHILD + "' '" + data.string() + "' " + node + " >'" +
                            out.string() + "' 2>&1";
    const int status = std::system(cmd.c_str());
    std::ifstream log(out);
    std::stringstream output;
    output << log.rdbuf();
    ASSERT_EQ(status, 0) << output.str();
    EXPECT_EQ(output.str().find("AddressSanitizer"), std::string::npos) << output.str();
    const std::string text = ReadFile();
    EXPECT_NE(text.find("\"" + node + "\""), std::string::npos) << "run " << run << ": " << text;
    EXPECT_NE(text.find("\"exit-guid\""), std::string::npos) << "run " << run;
  }
  config::SetDirsForTest(root_.string());
}
#endif

TEST(PeerStateBackoff, DirectCheckSchedule) {
  common::ManualClock clock;
  PeerState s;
  s.SetDirectCheck(false, &clock);
  EXPECT_EQ(s.DirectCheckNext - clock.Now(), 45s);
  s.SetDirectCheck(false, &clock);
  EXPECT_EQ(s.DirectCheckNext - clock.Now(), 105s);
  for (int i = 0; i < 8; ++i) s.SetDirectCheck(false, &clock);
  EXPECT_EQ(s.DirectCheckFailed, 10);
  EXPECT_EQ(s.DirectCheckNext - clock.Now(), 86400s - 15s);
  s.SetDirectCheck(false, &clock);  // past the end: the last step
  EXPECT_EQ(s.DirectCheckNext - clock.Now(), 86400s - 15s);
  const Time kept = s.DirectCheckNext;
  s.SetDirectCheck(true, &clock);
  EXPECT_EQ(s.DirectCheckFailed, 0);
  EXPECT_EQ(s.DirectCheckNext, kept);
  EXPECT_EQ(s.GetNextDirectCheck(&clock) - clock.Now(), 45s);
}

TEST(PeerStateBackoff, ProbeSchedule) {
  common::ManualClock clock;
  PeerState s;
  for (int i = 0; i < 4; ++i) s.SetDirectCheckProbe(false, &clock);
  EXPECT_EQ(s.DirectCheckNext, Time{});
  struct Step {
    int failure;
    std::chrono::seconds wait;
  } steps[] = {{5, 45s}, {6, 45s}, {7, 45s}, {10, 45s}, {11, 285s}, {15, 285s}, {16, 585s}, {30, 585s}};
  int n = 4;
  for (const auto& st : steps) {
    while (n < st.failure) {
      s.SetDirectCheckProbe(false, &clock);
      ++n;
    }
    EXPECT_EQ(s.DirectCheckNext - clock.Now(), st.wait) << "failure " << st.failure;
    EXPECT_EQ(s.GetNextDirectCheckProbe(&clock) - clock.Now(), st.wait) << "failure " << st.failure;
  }
  s.SetDirectCheckProbe(true, &clock);
  EXPECT_EQ(s.DirectCheckFailed, 0);
  EXPECT_EQ(s.DirectCheckNext, Time{});
}

TEST(PeerStateWords, LabelsAndNames) {
  const std::pair<int, const char*> labels[] = {{0, "?"}, {1, "ok"}, {2, "loc"}, {3, "rly"},
                                               {4, "rh-ok"}, {5, "-"}, {7, "?"}, {-1, "?"}};
  for (auto [v, l] : labels) EXPECT_EQ(ConnectionStateLabel(v), l) << v;
  EXPECT_EQ(ConnectionStateString(kStateRHost), "RHost");
  EXPECT_EQ(ConnectionStateString(kStateUnknown), "Unknown");
  PeerState s;
  s.ConnectMethod = kStateLocal;
  EXPECT_TRUE(s.IsDirect());
  s.ConnectMethod = kStateRelayed;
  EXPECT_FALSE(s.IsDirect());
}

TEST(RelayDownMarks, ChangesAndReachability) {
  ClearRelayDownForTest();
  EXPECT_FALSE(NoRelayReachable({}));
  EXPECT_FALSE(SetRelayDown("a", false));
  EXPECT_FALSE(NoRelayReachable({}));
  EXPECT_TRUE(SetRelayDown("a", true));
  EXPECT_FALSE(SetRelayDown("a", true));
  EXPECT_TRUE(RelayDown("a"));
  EXPECT_TRUE(NoRelayReachable({}));
  Peer a;
  a.NodeID = "a";
  Peer b;
  b.NodeID = "b";
  Peer hub;
  hub.NodeID = "a";
  hub.NodeType = "Server";
  EXPECT_TRUE(NoRelayReachable({a}));
  EXPECT_FALSE(NoRelayReachable({a, b}));
  EXPECT_FALSE(NoRelayReachable({hub}));
  ClearRelayDownForTest();
}

// An unchanged store is not written again, but a file that went missing, or a change, is.
TEST_F(PeerStateStoreTest, UnchangedStateIsNotRewrittenUnlessTheFileIsGone) {
  auto& m = GetPeerStateManager();
  m.UpdatePeerState("a", PeerState{.IsAlive = true});
  m.Save();
  m.WaitForSavesForTest();
  const std::string first = ReadFile();
  ASSERT_NE(first.find("\"a\""), std::string::npos);
  // Gone behind the store's back, then saved unchanged: written again.
  fs::remove(config::Dirs().peerStateFile);
  m.Save();
  m.WaitForSavesForTest();
  EXPECT_EQ(ReadFile(), first);
  m.UpdatePeerState("b", PeerState{});
  m.Save();
  m.WaitForSavesForTest();
  EXPECT_NE(ReadFile().find("\"b\""), std::string::npos);
}

// Saves skip the encode while nothing changed: every kind of change must still reach the file,
// and a change that sets what was already there must not lose a later real one.
TEST_F(PeerStateStoreTest, EveryChangeReachesTheFileAndUnchangedSavesKeepIt) {
  auto& m = GetPeerStateManager();
  const auto saved = [&] {
    m.Save();
    m.WaitForSavesForTest();
    return ReadFile();
  };
  const auto truth = [&] { return m.EncodeLocked(); };
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"update", [&] { m.UpdatePeerState("a", PeerState{.IsAlive = true}); }},
      {"modify to the same", [&] { m.ModifyPeerState("a", [](PeerState& s, bool) { s.IsAlive = true; }); }},
      {"modify", [&] { m.ModifyPeerState("a", [](PeerState& s, bool) { s.IsAliveWGHub = true; }); }},
      {"modify a new entry", [&] { m.ModifyPeerState("b", [](PeerState&, bool) {}); }},
      {"update to the same", [&] { m.UpdatePeerState("b", PeerState{}); }},
      {"clear", [&] { m.Clear(); }},
      {"update after clear", [&] { m.UpdatePeerState("c", PeerState{.ConnectMethod = kStateRelayed}); }},
  };
  for (const auto& [what, step] : steps) {
    step();
    EXPECT_EQ(saved(), truth()) << what;
    EXPECT_EQ(saved(), truth()) << what << ", saved again";
  }
}

}  // namespace
}  // namespace lumarest::models
