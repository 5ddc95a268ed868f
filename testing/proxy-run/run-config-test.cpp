#include "testing/proxy-run/run-config.h"

#include <gtest/gtest.h>

#include <map>

#include "intern/common/fields.h"
#include "intern/models/json-record.h"

namespace lumarest::proxyrun {
namespace {

std::map<std::string, std::string> gFiles;

common::Result<std::string> FakeRead(const std::string& path) {
  auto it = gFiles.find(path);
  if (it == gFiles.end()) return common::Error("cannot read " + path, common::ErrorKind::kNotExist);
  return it->second;
}

TEST(ProxyRunArgs, OptionsAndFileGiveTheSameRun) {
  gFiles["run.json"] = R"({"listenPort": 51820, "wgPort": 51821, "guid": "self",
    "peers": [{"guid": "g1", "publicKey": "k1", "endpoint": "192.168.5.2:51820", "cloaked": true},
              {"guid": "g2", "publicKey": "k2", "endpoint": "192.168.5.3:51820"}]})";
  auto fromFile = ParseArgs({"--config", "run.json"}, FakeRead);
  auto fromOptions = ParseArgs({"--listen-port", "51820", "--wg-port", "51821", "--guid", "self", "--peer",
                                "g1,k1,192.168.5.2:51820,cloaked", "--peer", "g2,k2,192.168.5.3:51820"},
                               FakeRead);
  ASSERT_TRUE(fromFile.ok()) << fromFile.error().Message();
  ASSERT_TRUE(fromOptions.ok()) << fromOptions.error().Message();
  EXPECT_TRUE(common::FieldsEqual(*fromFile, *fromOptions));
  ASSERT_EQ(fromFile->peers.size(), 2u);
  EXPECT_TRUE(fromFile->peers[0].cloaked);
  EXPECT_FALSE(fromFile->peers[1].cloaked);
  EXPECT_FALSE(fromFile->trace);
  EXPECT_TRUE(ParseArgs({"--trace", "--config", "run.json"}, FakeRead)->trace);
}

TEST(ProxyRunArgs, RefusesWhatWouldRunAWrongProxy) {
  gFiles["noport.json"] = R"({"listenPort": 51820, "peers": []})";
  gFiles["wrongkind.json"] = R"({"wgPort": "51821"})";
  gFiles["noendpoint.json"] = R"({"wgPort": 51821, "peers": [{"guid": "g"}]})";
  gFiles["good.json"] = R"({"wgPort": 51821})";
  const std::vector<std::vector<std::string>> cases = {
      {"--listen-port", "51820"},                                      // WireGuard's port unknown
      {"--wg-port", "0"},
      {"--wg-port", "70000"},
      {"--wg-port", "51821x"},
      {"--wg-port", "51821", "--listen-port", "-1"},
      {"--wg-port", "51821", "--peer", "g,k"},                         // no endpoint
      {"--wg-port", "51821", "--peer", "g,k,1.2.3.4:5,maybe"},         // neither cloaked nor plain
      {"--wg-port", "51821", "--bogus", "1"},
      {"--wg-port"},
      {"--config", "missing.json"},
      {"--config", "noport.json"},
      {"--config", "wrongkind.json"},
      {"--config", "noendpoint.json"},
      {"--config", "good.json", "--peer", "g,k,1.2.3.4:5"},            // two sources of truth
  };
  for (const auto& args : cases) {
    auto r = ParseArgs(args, FakeRead);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_FALSE(r.ok()) << shown;
  }
  EXPECT_TRUE(ParseArgs({"--config", "good.json"}, FakeRead).ok());
}

TEST(ProxyRunReport, IsOneJsonLineWithEveryPeersPort) {
  RunReport r{.listenPort = 51820, .wgPort = 51821};
  r.peers.push_back({.guid = "g1", .publicKey = "k1", .endpoint = "192.168.5.2:51820", .cloaked = true,
                     .localPort = 40001});
  r.peers.push_back({.guid = "g2", .publicKey = "k2", .endpoint = "192.168.5.3:51820", .localPort = 40002});
  const std::string line = ReportLine(r);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  RunReport back;
  ASSERT_TRUE(models::json::FromText(line, back).ok());
  ASSERT_EQ(back.peers.size(), 2u);
  EXPECT_TRUE(common::FieldsEqual(back.peers[0], r.peers[0]));
  EXPECT_EQ(back.peers[1].localPort, 40002);
  EXPECT_EQ(back.wgPort, 51821);
}

}  // namespace
}  // namespace lumarest::proxyrun
