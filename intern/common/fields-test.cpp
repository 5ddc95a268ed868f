#include "intern/common/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumarest::common {
namespace {

struct Sample {
  std::string dest;
  std::vector<std::string> resolvedIps;
  int port = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("dest", &Sample::dest), Field("resolved_ips", &Sample::resolvedIps, kOmitEmpty),
                           Field("port", &Sample::port, kOmitEmpty | kSecret));
  }
};

TEST(FieldsTest, VisitsFieldsInDeclarationOrderWithFlags) {
  std::vector<std::string> names;
  std::vector<bool> omit;
  ForEachField<Sample>([&](const auto& def) {
    names.emplace_back(def.name);
    omit.push_back(def.Has(kOmitEmpty));
  });
  EXPECT_EQ(names, std::vector<std::string>({"dest", "resolved_ips", "port"}));
  EXPECT_EQ(omit, std::vector<bool>({false, true, true}));
  static_assert(FieldCount<Sample>() == 3);
}

TEST(FieldsTest, EqualityComparesEveryField) {
  Sample a{"10.0.0.1", {"1.2.3.4"}, 5}, b = a;
  EXPECT_TRUE(FieldsEqual(a, b));
  b.resolvedIps.push_back("x");
  EXPECT_FALSE(FieldsEqual(a, b));
  b = a;
  b.port = 6;
  EXPECT_FALSE(FieldsEqual(a, b));
}

}  // namespace
}  // namespace lumarest::common
