#include "cmd/lumarest/screens/usage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace lumarest::screens {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Usage, TextMatchesTheGoldenFileByteForByte) {
  std::string golden = ReadFile(std::string(LUMAREST_SCREENS_TESTDATA) + "/usage.txt");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(UsageText() + "\n", golden);
}

TEST(Usage, ElevationMarksStandInColumn38) {
  std::istringstream in(UsageText());
  std::string line;
  int marked = 0;
  while (std::getline(in, line)) {
    if (line.rfind("  upgrade [latest", 0) == 0) continue;  // too long for its column
    if (line.size() > 38 && line.compare(37, 2, "* ") == 0) ++marked;
    // Descriptions start in column 40 wherever the syntax fits.
    if (line.rfind("  ", 0) == 0 && line.size() > 40 && line[2] != ' ' && line.find("tunnels") == std::string::npos &&
        line.find("upgrade") == std::string::npos) {
      EXPECT_EQ(line[38], ' ') << line;
      EXPECT_NE(line[39], ' ') << line;
    }
  }
  EXPECT_EQ(marked, 10 + 1);  // ten of the eleven marked commands fit their column, plus the closing line
}

}  // namespace
}  // namespace lumarest::screens
