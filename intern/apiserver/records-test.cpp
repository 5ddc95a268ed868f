#include "intern/apiserver/records.h"

#include <gtest/gtest.h>

namespace lumarest::apiserver {
namespace {

TEST(ConnTestRecords, LeaveOutEmptyDurationAndParams) {
  EXPECT_EQ(EncodeConnTestRequest({.NodeID = "a.acct", .GUID = "g", .TestType = "direct", .Enable = false}),
            R"({"NodeID":"a.acct","GUID":"g","TestType":"direct","Enable":false})");
  EXPECT_EQ(EncodeConnTestRequest(
                {.NodeID = "a", .GUID = "g", .TestType = "relay", .Enable = true, .Duration = 5, .Params = {{"k", {"v"}}}}),
            R"({"NodeID":"a","GUID":"g","TestType":"relay","Enable":true,"Duration":5,"Params":{"k":"v"}})");
  EXPECT_EQ(EncodeConnTestResponse({.GUID = "g", .Status = "accepted", .Message = "m"}),
            R"({"GUID":"g","Status":"accepted","Message":"m"})");
}

TEST(ConnTestRecords, ReadersRefuseWhatIsNotTheirRecord) {
  auto ok = DecodeConnTestResponse(R"({"guid":"g","Status":"denied","Message":"m","Error":"e","x":[1]})", 1024);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (ConnTestResponse{"g", "denied", "m", "e"}));
  for (const char* bad : {"abc Hello Lumarest!\n", "[1,2]", "{", ""}) {
    EXPECT_FALSE(DecodeConnTestResponse(bad, 1024).ok()) << bad;
    EXPECT_FALSE(DecodeConnTestRequest(bad, 1024).ok()) << bad;
  }
  EXPECT_FALSE(DecodeConnTestResponse(R"({"Status":5})", 1024).ok());
  EXPECT_FALSE(DecodeConnTestRequest(R"({"Enable":"yes"})", 1024).ok());
  // Params may hold values of any kind.
  auto params = DecodeConnTestRequest(R"({"NodeID":"a","Params":{"n":5,"l":["x"]}})", 1024);
  ASSERT_TRUE(params.ok());
  EXPECT_EQ(params->Params.at("n").value, 5);
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  EXPECT_FALSE(DecodeConnTestRequest(deep, 4096).ok());
  const std::string big = R"({"NodeID":")" + std::string(3000, 'a') + R"("})";
  EXPECT_FALSE(DecodeConnTestRequest(big, 2048).ok());
}

}  // namespace
}  // namespace lumarest::apiserver
