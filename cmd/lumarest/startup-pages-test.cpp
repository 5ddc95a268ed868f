#include "cmd/lumarest/startup-pages.h"

#include <gtest/gtest.h>

#include <string>

namespace lumarest::entry {
namespace {

// A table of pointers lives in relocated read-only data: losing what the loader wrote there would
// leave it pointing at nothing.
const char* const kWords[] = {"alpha", "bravo", "charlie", "delta"};

int Sum(int n) { return n <= 0 ? 0 : n + Sum(n - 1); }

TEST(StartupPages, CodeAndDataStayIntactAfterTheRelease) {
  for (int round = 0; round < 3; ++round) {
    ReleaseStartupPages();
    EXPECT_EQ(Sum(100), 5050);
    std::string joined;
    for (const char* w : kWords) joined += w;
    EXPECT_EQ(joined, "alphabravocharliedelta");
  }
}

}  // namespace
}  // namespace lumarest::entry
