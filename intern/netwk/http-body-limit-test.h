#pragma once
// Tests: the body-limit cases both builds' clients must answer alike, and the check of one answer.
#include <gtest/gtest.h>

#include <string>

#include "intern/netwk/http-client.h"

namespace lumarest::netwk::testing {

struct BodyLimitCase {
  std::size_t size;  // the body the server sends
  std::size_t maxBody;
  bool keepPrefix;
  int want;  // bytes kept; -1: refused
  bool truncated;
  std::string Name() const {
    return std::to_string(size) + " bytes, limit " + std::to_string(maxBody) + (keepPrefix ? ", prefix" : "");
  }
};

inline constexpr BodyLimitCase kBodyLimitCases[] = {
    {512, 512, false, 512, false}, {513, 512, false, -1, false}, {300000, 4096, false, -1, false},
    {100, 512, true, 100, false},  {512, 512, true, 512, false}, {300000, 512, true, 512, true},
    {0, 512, true, 0, false},
};

inline void CheckBodyLimit(const BodyLimitCase& c, const common::Result<HttpResponse>& resp) {
  if (c.want < 0) {
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().Is(common::ErrorKind::kInvalid)) << resp.error().Message();
    EXPECT_EQ(resp.error().Message(), BodyTooLarge(c.maxBody).Message());
    return;
  }
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->body, std::string(static_cast<std::size_t>(c.want), 'x'));
  EXPECT_EQ(resp->truncated, c.truncated);
}

// The same case through a body sink: what the sink was given stands for the body.
inline void CheckSunkBody(const BodyLimitCase& c, const std::string& sunk, const common::Result<HttpResponse>& resp) {
  if (c.want < 0) {
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Message(), BodyTooLarge(c.maxBody).Message());
    EXPECT_LE(sunk.size(), c.maxBody);
    return;
  }
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(sunk, std::string(static_cast<std::size_t>(c.want), 'x'));
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(resp->truncated, c.truncated);
}

}  // namespace lumarest::netwk::testing
