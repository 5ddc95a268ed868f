#include "pkg/signal/signal.h"

#include <gtest/gtest.h>

namespace lumarest::signal {
namespace {

TEST(DeriveURL, Table) {
  struct Case {
    const char* in;
    const char* want;  // empty: an error
    const char* err;
  };
  const Case cases[] = {
      {"http://192.0.2.1:8080/x", "ws://192.0.2.1:8080/api/client/signal", ""},
      {"HTTPS://hub.example.net", "wss://hub.example.net/api/client/signal", ""},
      {"https://u:p@hub.example.net:8443/a/b?x=1", "wss://u:p@hub.example.net:8443/api/client/signal?x=1", ""},
      {"ftp://192.0.2.1/", "", "unsupported scheme: ftp"},
      {"hub.example.net", "", "unsupported scheme: "},
      {"http://[::1", "", "invalid config server URL: missing ']' in host"},
      {"http://a b", "", "invalid config server URL: invalid character in URL"},
  };
  for (const auto& c : cases) {
    auto got = DeriveURL(c.in);
    if (*c.want) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

TEST(JitteredBackoff, RangesAndWholeSeconds) {
  struct Case {
    int attempt;
    int lo, hi;
  };
  const Case cases[] = {{-3, 1, 1}, {0, 1, 1}, {1, 1, 1}, {2, 2, 3}, {3, 4, 7},
                        {4, 8, 15}, {5, 16, 31}, {6, 30, 59}, {10, 30, 59}};
  for (const auto& c : cases) {
    // The extremes of the draw, then the process's own generator.
    EXPECT_EQ(JitteredBackoff(c.attempt, [] { return 0.0; }).count(), c.lo) << c.attempt;
    EXPECT_EQ(JitteredBackoff(c.attempt, [] { return 0.999999999; }).count(), c.hi) << c.attempt;
    for (int i = 0; i < 200; ++i) {
      const auto d = JitteredBackoff(c.attempt).count();
      EXPECT_GE(d, c.lo) << c.attempt;
      EXPECT_LE(d, c.hi) << c.attempt;
    }
  }
}

TEST(RedactURL, HidesUserInformation) {
  EXPECT_EQ(RedactURL("wss://user:secret@hub:443/api/client/signal"), "wss://xxxxx@hub:443/api/client/signal");
  EXPECT_EQ(RedactURL("wss://hub/api/client/signal?a=b@c"), "wss://hub/api/client/signal?a=b@c");
}

TEST(SplitURL, HostPortAndLoopback) {
  auto p = SplitURL("ws://u@[::1]:8080/x");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->scheme, "ws");
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->port, "8080");
  EXPECT_TRUE(IsLoopbackHost(p->host));
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("LOCALHOST"));
  EXPECT_FALSE(IsLoopbackHost("127.0.0.1.example.net"));
  EXPECT_FALSE(IsLoopbackHost("192.0.2.1"));
}

}  // namespace
}  // namespace lumarest::signal
