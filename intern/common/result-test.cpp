#include "intern/common/result.h"

#include <gtest/gtest.h>

namespace lumarest::common {
namespace {

TEST(ErrorTest, WrapNamesStepThenCauseAndKeepsKind) {
  Error cause("connection refused", ErrorKind::kRefused);
  Error wrapped = cause.Wrap("failed to download config").Wrap("sync");
  EXPECT_EQ(wrapped.Message(), "sync: failed to download config: connection refused");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kRefused));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  Result<int> bad = Error("nope", ErrorKind::kNotExist);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kNotExist));
  EXPECT_EQ(bad.value_or(3), 3);
  EXPECT_EQ(bad.status().Message(), "nope");
}

TEST(StatusTest, EmptyIsSuccessAndWrapKeepsSuccess) {
  Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(ok.Wrap("step").ok());
  Status bad = Error("disk full");
  EXPECT_EQ(bad.Wrap("save").Message(), "save: disk full");
}

}  // namespace
}  // namespace lumarest::common
