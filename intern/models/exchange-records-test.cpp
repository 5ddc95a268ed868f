#include "intern/models/exchange-records.h"

#include <gtest/gtest.h>

#include <vector>

#include "intern/models/json-record.h"

namespace lumarest::models {
namespace {

std::vector<std::string> Keys(const json::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(ConnTestRequestTest, EmptyDurationAndParamsAreLeftOut) {
  ConnTestRequest r{.NodeID = "n1", .GUID = "g1", .TestType = "direct", .Enable = true};
  EXPECT_EQ(json::ToText(r, -1), R"({"NodeID":"n1","GUID":"g1","TestType":"direct","Enable":true})");
}

TEST(ConnTestRequestTest, ParamsOfAnyKindRoundTrip) {
  ConnTestRequest r{.NodeID = "n1", .GUID = "g1", .TestType = "relay", .Enable = false, .Duration = 30};
  r.Params["count"] = AnyJson{5};
  r.Params["hosts"] = AnyJson{json::Json::array({"a", 2, nullptr})};
  r.Params["opts"] = AnyJson{json::Json{{"x", true}}};
  std::string text = json::ToText(r, -1);
  EXPECT_EQ(text,
            R"({"NodeID":"n1","GUID":"g1","TestType":"relay","Enable":false,"Duration":30,)"
            R"("Params":{"count":5,"hosts":["a",2,null],"opts":{"x":true}}})");
  ConnTestRequest back;
  ASSERT_TRUE(json::FromText(text, back).ok());
  EXPECT_EQ(back, r);
}

TEST(ConnTestResponseTest, ErrorIsLeftOutWhenEmpty) {
  ConnTestResponse ok{.GUID = "g", .Status = "accepted", .Message = "test mode on"};
  EXPECT_EQ(json::ToText(ok, -1), R"({"GUID":"g","Status":"accepted","Message":"test mode on"})");
  ConnTestResponse denied{.GUID = "g", .Status = "denied", .Message = "no", .Error = "GUID mismatch"};
  EXPECT_EQ(Keys(json::EncodeRecord(denied)), (std::vector<std::string>{"GUID", "Status", "Message", "Error"}));
}

TEST(IDCheckResultTest, OnlyAnEmptyTransportIsLeftOut) {
  IDCheckResult untested{.Name = "hub", .SecureIP = "", .Response = "no tunnel", .ElapsedMs = -1, .ConnMode = "-"};
  EXPECT_EQ(Keys(json::EncodeRecord(untested)),
            (std::vector<std::string>{"Name", "SecureIP", "Response", "ElapsedMs", "ConnMode", "TestType"}));
  IDCheckResult hub = untested;
  hub.Transport = "tls";
  EXPECT_EQ(json::EncodeRecord(hub)["Transport"], "tls");
  EXPECT_EQ(json::EncodeRecord(untested)["ElapsedMs"], -1);
}

TEST(IDProbeResultTest, EveryKeyIsAlwaysWritten) {
  EXPECT_EQ(Keys(json::EncodeRecord(IDProbeResult{})),
            (std::vector<std::string>{"Name", "ProbeOk", "ProbeRTT", "TunnelOk", "TunnelRTT", "Endpoint", "ConnMode",
                                      "Caps", "Version", "Build", "ProbeSkip", "Skip"}));
}

}  // namespace
}  // namespace lumarest::models
