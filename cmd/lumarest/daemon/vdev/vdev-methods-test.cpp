#include "cmd/lumarest/daemon/vdev/vdev-methods.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "cmd/lumarest/daemon/vdev/scan-cache.h"
#include "cmd/lumarest/daemon/vdev/server-request.h"
#include "cmd/lumarest/daemon/vdev/silent.h"
#include "cmd/lumarest/daemon/vdev/vdev-test-support.h"
#include "intern/config/paths.h"

namespace lumarest::daemonvdev {
namespace {

using namespace std::chrono_literals;
using rpcclient::Get;
namespace fs = std::filesystem;
using testing::kGUID;
using testing::kToken;

constexpr const char* kCam = R"([{"IP":"192.168.1.20","MAC":"aa:bb:cc:00:00:20","Vendor":"Acme",
                                  "Hostname":"Living Room_Cam","IsOnvif":true},
                                 {"IP":"192.168.1.21","MAC":"","Vendor":"Initech","Hostname":"","IsOnvif":false}])";

netwk::HttpResponse Allocated(const std::string& ip, const std::string& name, const std::string& desc) {
  return netwk::HttpResponse{200, {}, nlohmann::json{{"Error", ""}, {"SecureIP", ip}, {"Name", name},
                                                     {"Description", desc}}.dump()};
}

class VDevAddTest : public testing::VDevTest {
 protected:
  void SetUp() override {
    VDevTest::SetUp();
    Serve([this](const testing::Seen& s) -> common::Result<netwk::HttpResponse> {
      // Addresses from 10.8.0.50 on, in the order of the allocations.
      if (s.path == kAllocatePath)
        return Allocated("10.8.0." + std::to_string(49 + Requests(kAllocatePath).size()), s.body.value("Name", ""),
                         s.body.value("Description", ""));
      return netwk::HttpResponse{200, {}, ""};
    });
    open_["192.168.1.20"] = "80,554";
    arp_["192.168.1.20"] = "aa:bb:cc:00:00:20";
  }
  common::Result<Map> Add(const Map& args) { return VDevAdd(args, MakeEnv()); }
  std::vector<models::VirtualDevice> Stored() { return models::GetDevicesManager().GetDevices(); }
};

TEST_F(VDevAddTest, AnAddressFromTheScanAllocatesAndStoresTheDevice) {
  WriteCache(clock_->Now() - 5min, kCam);
  clock_->Set(clock_->Now() + 250ms);
  auto reply = Add({{"TargetIP", "192.168.1.20"}});
  ASSERT_TRUE(reply.ok()) << reply.error().Message();

  auto posts = Requests(kAllocatePath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].headers.at("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(posts[0].headers.at("X-Lumarest-User"), "alice@example.net");
  EXPECT_EQ(posts[0].headers.at("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].headers.at("User-Agent"), "Lumarest-Client/" + config::BuildVersion);
  EXPECT_EQ(posts[0].body, (nlohmann::json{{"GUID", kGUID}, {"Name", "living-room-cam"}, {"Description", "Acme"}}));
  EXPECT_EQ(posts[0].timeout, 30s);

  EXPECT_EQ(*Get<std::string>(*reply, "SecureIP"), "10.8.0.50");
  EXPECT_EQ(*Get<std::string>(*reply, "Name"), "living-room-cam");
  EXPECT_EQ(*Get<std::string>(*reply, "Description"), "Acme");
  EXPECT_EQ(*Get<std::string>(*reply, "MAC"), "aa:bb:cc:00:00:20");
  EXPECT_EQ(*Get<std::string>(*reply, "Ports"), "80,554");
  EXPECT_EQ(*Get<std::string>(*reply, "DefaultPort"), "80");
  EXPECT_EQ(*Get<std::string>(*reply, "FQDN"), "living-room-cam.alice.lumarest.net");
  EXPECT_EQ(*Get<bool>(*reply, "Updated"), false);
  EXPECT_EQ(*Get<bool>(*reply, "Success"), true);
  EXPECT_EQ(Get<std::string>(*reply, "Warning"), nullptr);
  const std::string created = *Get<std::string>(*reply, "CreatedAt");
  EXPECT_EQ(created, models::json::FormatTime(std::chrono::floor<std::chrono::seconds>(clock_->Now())));
  EXPECT_EQ(created.find('.'), std::string::npos) << created;

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].SecureIP, "10.8.0.50");
  EXPECT_EQ(stored[0].TargetIP, "192.168.1.20");
  EXPECT_TRUE(stored[0].Enabled);
  EXPECT_EQ(events_, std::vector<std::string>{"vdev_changed"});
  tasks_.Join();
  EXPECT_EQ(followUps_, (std::vector<std::string>{"rebuildFirewall", "syncVDevNAT", "triggerSync"}));
  EXPECT_TRUE(Logged("VDev added: living-room-cam -> 192.168.1.20 (SecureIP: 10.8.0.50, Ports: 80,554)"));
  for (const auto& l : Lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST_F(VDevAddTest, NamesComeFromTheScanByAddressOrAreTheHostNameAsTyped) {
  WriteCache(clock_->Now(), kCam);
  const struct {
    Map args;
    const char* name;
    const char* target;
    const char* description;
  } cases[] = {
      {{{"TargetIP", "192.168.1.21"}}, "device-192-168-1-21", "192.168.1.21", "Initech"},
      {{{"TargetIP", "living-room-cam"}}, "living-room-cam", "192.168.1.20", "Acme"},
      {{{"TargetIP", "192.168.1.30"}, {"Name", "nas"}, {"Description", "Attic"}}, "nas", "192.168.1.30", "Attic"},
  };
  for (const auto& c : cases) {
    auto reply = Add(c.args);
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().Message();
    EXPECT_EQ(*Get<std::string>(*reply, "Name"), c.name);
    EXPECT_EQ(*Get<std::string>(*reply, "TargetIP"), c.target);
    EXPECT_EQ(*Get<std::string>(*reply, "Description"), c.description);
    // Each case is a new device: forget it again.
    ASSERT_TRUE(models::GetDevicesManager().SetDevices({}).ok());
  }
}

std::string OffLAN(const std::string& target) {
  return "TargetIP " + target + " is not on a network of this computer; vdevs must point at devices on this host's LAN";
}

TEST_F(VDevAddTest, RefusalsLeaveNothingBehind) {
  const std::string byAddress =
      "device 192.168.1.20 not found in scan cache\nRun 'lumarest vdevice scan' first, or specify: vdevice add <ip> "
      "<name> [desc]";
  const struct {
    const char* what;
    std::function<void()> before;
    Map args;
    std::string error;
  } cases[] = {
      {"no cache", [] {}, {{"TargetIP", "192.168.1.20"}}, byAddress},
      {"61 minutes on", [&] { WriteCache(clock_->Now() - 61min, kCam); }, {{"TargetIP", "192.168.1.20"}}, byAddress},
      {"unknown name", [&] { WriteCache(clock_->Now(), kCam); }, {{"TargetIP", "printer"}},
       "device 'printer' not found in scan cache\nRun 'lumarest vdevice scan' first, or specify: vdevice add <ip> "
       "[name] [desc]"},
      {"broken cache", [&] { WriteCache(clock_->Now(), "[[[[[[[[[[]]]]]]]]]]"); }, {{"TargetIP", "192.168.1.20"}},
       byAddress},
      {"no target", [] {}, {{"Name", "cam"}}, "missing or invalid TargetIP"},
      {"target not a text", [] {}, {{"TargetIP", std::int64_t{7}}}, "missing or invalid TargetIP"},
      {"IPv6 target", [] {}, {{"TargetIP", "fe80::1"}, {"Name", "cam"}},
       "TargetIP fe80::1 is not a dotted IPv4 address"},
      {"an address of another form", [] {}, {{"TargetIP", "::ffff:192.168.1.20"}, {"Name", "cam"}},
       "TargetIP ::ffff:192.168.1.20 is not a dotted IPv4 address"},
      {"odd name", [] {}, {{"TargetIP", "192.168.1.20"}, {"Name", "cam;rm -rf"}},
       "invalid name 'cam;rm -rf': a name is one DNS label of a-z, 0-9 and \"-\" (at most 63)"},
      {"name from an odd host name", [&] { WriteCache(clock_->Now(), kCam); }, {{"TargetIP", "Living-Room-Cam"}},
       "invalid name 'Living-Room-Cam': a name is one DNS label of a-z, 0-9 and \"-\" (at most 63)"},
      {"this host", [] {}, {{"TargetIP", "192.168.1.5"}, {"Name", "me"}},
       "TargetIP 192.168.1.5 is local to this device; vdevs must point at LAN devices, not this host"},
      {"logged out", [&] { cfg_.Authenticated = false; }, {{"TargetIP", "192.168.1.20"}, {"Name", "cam"}},
       "not authenticated, run: lumarest login"},
      {"a host on the Internet", [] {}, {{"TargetIP", "8.8.8.8"}, {"Name", "dns"}}, OffLAN("8.8.8.8")},
      {"a network the host is not on", [] {}, {{"TargetIP", "192.168.7.20"}, {"Name", "cam"}}, OffLAN("192.168.7.20")},
      {"an interface that is down", [] {}, {{"TargetIP", "192.168.9.20"}, {"Name", "cam"}}, OffLAN("192.168.9.20")},
      {"loopback", [] {}, {{"TargetIP", "127.0.0.2"}, {"Name", "lo"}}, OffLAN("127.0.0.2")},
      {"a peer in the overlay network", [&] { cfg_.Wireguard.Network = "10.8.0.0/16"; },
       {{"TargetIP", "10.8.0.9"}, {"Name", "peer"}}, OffLAN("10.8.0.9")},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(root_ / "scan-cache.json", ec);
    cfg_.Authenticated = true;
    c.before();
    auto reply = Add(c.args);
    ASSERT_FALSE(reply.ok()) << c.what;
    EXPECT_EQ(reply.error().Message(), c.error) << c.what;
  }
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(VDevAddTest, TheServiceRefusingKeepsNothingAndNoToken) {
  const std::string longBody = std::string(600, 'x') + kToken;
  const struct {
    netwk::HttpResponse answer;
    std::string error;
  } cases[] = {
      {{500, {}, "database down"}, "server returned 500: database down"},
      {{403, {}, std::string("bad token ") + kToken}, "server returned 403: bad token ***"},
      {{502, {}, longBody}, "server returned 502: " + std::string(512, 'x')},
      {{200, {}, R"({"Error":"quota reached"})"}, "server error: quota reached"},
      {{200, {}, R"({"Error":"","SecureIP":7})"}, "parsing response: \"SecureIP\" is not a text"},
      {{200, {}, R"({"Error":"","SecureIP":""})"}, "parsing response: no valid SecureIP in the reply"},
  };
  for (const auto& c : cases) {
    Serve([&](const testing::Seen&) -> common::Result<netwk::HttpResponse> { return c.answer; });
    auto reply = Add({{"TargetIP", "192.168.1.20"}, {"Name", "cam"}});
    ASSERT_FALSE(reply.ok()) << c.error;
    EXPECT_EQ(reply.error().Message(), c.error);
  }
  Serve([](const testing::Seen&) -> common::Result<netwk::HttpResponse> {
    return common::Error("dial tcp4 10.0.0.1:443: i/o timeout", common::ErrorKind::kTimeout);
  });
  auto reply = Add({{"TargetIP", "192.168.1.20"}, {"Name", "cam"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), "request failed: dial tcp4 10.0.0.1:443: i/o timeout");
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(VDevAddTest, AKnownDeviceIsUpdatedInPlace) {
  ASSERT_TRUE(Add({{"TargetIP", "192.168.1.20"}, {"Name", "cam"}}).ok());
  tasks_.Join();
  // The host moved (a new lease): same MAC at a new address, asked for under a new name.
  arp_["192.168.1.44"] = "aa:bb:cc:00:00:20";
  open_["192.168.1.44"] = "443";
  auto reply = Add({{"TargetIP", "192.168.1.44"}, {"Name", "porch"}, {"Description", "Porch camera"}});
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(*Get<bool>(*reply, "Updated"), true);
  EXPECT_EQ(*Get<std::string>(*reply, "SecureIP"), "10.8.0.50");
  EXPECT_EQ(Get<std::string>(*reply, "CreatedAt"), nullptr);
  EXPECT_EQ(*Get<std::string>(*reply, "DefaultPort"), "443");
  auto updates = Requests(kUpdatePath);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].body, (nlohmann::json{{"GUID", kGUID}, {"SecureIP", "10.8.0.50"}, {"Name", "porch"},
                                             {"Description", "Porch camera"}}));
  EXPECT_EQ(Requests(kAllocatePath).size(), 1u);
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Name, "porch");
  EXPECT_EQ(stored[0].TargetIP, "192.168.1.44");
  EXPECT_EQ(stored[0].MAC, "aa:bb:cc:00:00:20");
  tasks_.Join();
  EXPECT_EQ(followUps_.back(), "reconcileLocal");

  // The MAC matches this device but the name is another's.
  Serve([](const testing::Seen& s) -> common::Result<netwk::HttpResponse> {
    return Allocated("10.8.0.51", s.body.value("Name", ""), "");
  });
  ASSERT_TRUE(Add({{"TargetIP", "192.168.1.60"}, {"Name", "nas"}}).ok());
  auto clash = Add({{"TargetIP", "192.168.1.44"}, {"Name", "nas"}});
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().Message(), "name 'nas' already exists locally");

  // The service refusing the rename changes nothing here.
  Serve([](const testing::Seen&) -> common::Result<netwk::HttpResponse> {
    return netwk::HttpResponse{500, {}, "no"};
  });
  auto refused = Add({{"TargetIP", "192.168.1.44"}, {"Name", "yard"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "server update failed: server returned 500: no");
  EXPECT_EQ(Stored()[0].Name, "porch");
}

TEST_F(VDevAddTest, ASilentTargetIsAddedWithAWarningAndListedAsNotResponding) {
  auto reply = Add({{"TargetIP", "192.168.1.77"}, {"Name", "sleepy"}});
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(*Get<std::string>(*reply, "Warning"), kSilentWarning);
  EXPECT_TRUE(Logged("VDev sleepy -> 192.168.1.77: target does not answer from this device"));
  // One that answers a ping only is not silent.
  answering_.insert("192.168.1.78");
  auto pings = Add({{"TargetIP", "192.168.1.78"}, {"Name", "pinger"}});
  ASSERT_TRUE(pings.ok());
  EXPECT_EQ(Get<std::string>(*pings, "Warning"), nullptr);

  auto list = VDevList({}, MakeEnv());
  ASSERT_TRUE(list.ok());
  const auto& devices = *Get<std::vector<Map>>(*list, "Devices");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(*Get<std::string>(devices[0], "Name"), "sleepy");
  EXPECT_EQ(*Get<bool>(devices[0], "NotResponding"), true);
  EXPECT_EQ(*Get<bool>(devices[1], "NotResponding"), false);

  // The next download's check finds it answering.
  setVDevSilentAll({});
  list = VDevList({}, MakeEnv());
  EXPECT_EQ(*Get<bool>((*Get<std::vector<Map>>(*list, "Devices"))[0], "NotResponding"), false);
}

TEST_F(VDevAddTest, TheListShowsTheStoreWithPreviewPortsAndNames) {
  models::VirtualDevice a{.SecureIP = "10.8.0.50", .Name = "cam", .TargetIP = "192.168.1.20", .Ports = "80,554",
                          .DefaultPort = "80", .DefaultService = "http", .Enabled = true,
                          .CreatedAt = clock_->Now() + 700ms};
  models::VirtualDevice b{.SecureIP = "10.8.0.51", .Name = "nas", .TargetIP = "192.168.1.30", .Ports = "445"};
  models::VirtualDevice c{.SecureIP = "10.8.0.52", .Name = "plug", .TargetIP = "192.168.1.31"};
  ASSERT_TRUE(models::GetDevicesManager().SetDevices({a, b, c}).ok());
  cfg_.Wireguard.Self->VirtualDevices = {{.SecureIP = "10.8.0.51", .PreviewPorts = "8080"},
                                         {.SecureIP = "10.8.0.52", .PreviewPorts = ""}};
  auto list = VDevList({}, MakeEnv());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*Get<std::int64_t>(*list, "Count"), 3);
  const auto& d = *Get<std::vector<Map>>(*list, "Devices");
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(*Get<std::string>(d[0], "PreviewPorts"), "80,554");
  EXPECT_EQ(*Get<std::string>(d[1], "PreviewPorts"), "8080");
  EXPECT_EQ(*Get<std::string>(d[2], "PreviewPorts"), "");
  EXPECT_EQ(*Get<std::string>(d[0], "FQDN"), "cam.alice.lumarest.net");
  EXPECT_EQ(*Get<bool>(d[0], "Enabled"), true);
  EXPECT_EQ(*Get<bool>(d[1], "Enabled"), false);
  EXPECT_EQ(*Get<std::string>(d[0], "CreatedAt"),
            models::json::FormatTime(std::chrono::floor<std::chrono::seconds>(a.CreatedAt)));
  cfg_.Wireguard.Self->PrivateDNS.clear();
  list = VDevList({}, MakeEnv());
  EXPECT_EQ(*Get<std::string>((*Get<std::vector<Map>>(*list, "Devices"))[0], "FQDN"), "");
}

class VDevRemoveTest : public testing::VDevTest {};

TEST_F(VDevRemoveTest, RemovesByNameInAnyCaseOrAddressAndReleasesInTheBackground) {
  ASSERT_TRUE(models::GetDevicesManager()
                  .SetDevices({{.SecureIP = "10.8.0.50", .Name = "camera", .TargetIP = "192.168.1.20"},
                               {.SecureIP = "10.8.0.51", .Name = "Garage", .TargetIP = "192.168.1.21"},
                               {.SecureIP = "10.8.0.52", .Name = "nas", .TargetIP = "192.168.1.22"}})
                  .ok());
  for (const char* key : {"Camera", "garage", "192.168.1.22"}) {
    auto reply = VDevRemove({{"Name", key}}, MakeEnv());
    ASSERT_TRUE(reply.ok()) << key << ": " << reply.error().Message();
    EXPECT_EQ(*Get<bool>(*reply, "Success"), true);
  }
  EXPECT_TRUE(models::GetDevicesManager().GetDevices().empty());
  tasks_.Join();
  std::set<nlohmann::json> released;
  for (const auto& r : Requests(kDeallocatePath)) {
    EXPECT_EQ(r.timeout, 10s);
    released.insert(r.body);
  }
  EXPECT_EQ(released, (std::set<nlohmann::json>{{{"GUID", kGUID}, {"SecureIP", "10.8.0.50"}},
                                                {{"GUID", kGUID}, {"SecureIP", "10.8.0.51"}},
                                                {{"GUID", kGUID}, {"SecureIP", "10.8.0.52"}}}));
  EXPECT_EQ(forgotten_, (std::vector<std::string>{"camera.alice.lumarest.net", "Garage.alice.lumarest.net",
                                                  "nas.alice.lumarest.net"}));
  EXPECT_EQ(events_.size(), 3u);
  EXPECT_EQ(std::count(followUps_.begin(), followUps_.end(), "syncVDevNAT"), 3);
  EXPECT_TRUE(Logged("VDev removed: Garage (SecureIP: 10.8.0.51)"));
}

TEST_F(VDevRemoveTest, FailuresAndMisses) {
  ASSERT_TRUE(models::GetDevicesManager().SetDevices({{.SecureIP = "10.8.0.50", .Name = "cam", .TargetIP = "192.168.1.20"}}).ok());
  auto missing = VDevRemove({}, MakeEnv());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "missing or invalid Name");
  auto unknown = VDevRemove({{"Name", "Printer"}}, MakeEnv());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "virtual device 'printer' not found");
  // A failed release stays with the reconcile.
  Serve([](const testing::Seen&) -> common::Result<netwk::HttpResponse> {
    return netwk::HttpResponse{503, {}, "later"};
  });
  ASSERT_TRUE(VDevRemove({{"Name", "cam"}}, MakeEnv()).ok());
  tasks_.Join();
  EXPECT_TRUE(Logged("VDev deallocate on server failed for 10.8.0.50: server returned 503: later (reconcile will retry)"));
}

TEST_F(VDevRemoveTest, UpdateNeedsElevationAndAnIPv4Target) {
  daemonrpc::MethodTable table;
  RegisterVDevMethods(table, nullptr);
  for (const char* name : {"Daemon.VDevAdd", "Daemon.VDevList", "Daemon.VDevRemove", "Daemon.ScanNetwork"}) {
    auto e = table.Find(name);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->access, daemonrpc::Access::kOpen) << name;
  }
  ASSERT_TRUE(table.Find("Daemon.VDevUpdate"));
  EXPECT_EQ(table.Find("Daemon.VDevUpdate")->access, daemonrpc::Access::kElevated);

  ASSERT_TRUE(models::GetDevicesManager().SetDevices({{.SecureIP = "10.8.0.50", .Name = "cam", .TargetIP = "192.168.1.20", .MAC = "aa:bb:cc:00:00:20"}}).ok());
  const struct {
    Map args;
    const char* error;
  } refused[] = {
      {{{"TargetIP", "192.168.1.30"}}, "missing or invalid OldName"},
      {{{"OldName", "cam"}}, "missing or invalid TargetIP"},
      {{{"OldName", "cam"}, {"TargetIP", "cam.local & calc"}}, "TargetIP cam.local & calc is not a dotted IPv4 address"},
      {{{"OldName", "cam"}, {"TargetIP", "127.0.0.1"}},
       "TargetIP 127.0.0.1 is local to this device; vdevs must point at LAN devices, not this host"},
      {{{"OldName", "door"}, {"TargetIP", "192.168.1.30"}}, "virtual device 'door' not found"},
      {{{"OldName", "cam"}, {"TargetIP", "203.0.113.7"}}, "TargetIP 203.0.113.7 is not on a network of this computer; "
                                                         "vdevs must point at devices on this host's LAN"},
  };
  for (const auto& c : refused) {
    auto r = VDevUpdate(c.args, MakeEnv());
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto r = VDevUpdate({{"OldName", "CAM"}, {"TargetIP", "192.168.1.30"}, {"Description", "moved"}}, MakeEnv());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*Get<std::string>(*r, "SecureIP"), "10.8.0.50");
  auto d = models::GetDevicesManager().GetDevices().at(0);
  EXPECT_EQ(d.TargetIP, "192.168.1.30");
  EXPECT_EQ(d.Description, "moved");
  EXPECT_EQ(d.MAC, "aa:bb:cc:00:00:20");
  EXPECT_TRUE(Requests().empty());
  tasks_.Join();
  EXPECT_EQ(followUps_, std::vector<std::string>{"reconcileLocal"});
}

TEST(SilentVDevs, PingsAtMostSixteenAtOnceAndCountsFailuresAsSilent) {
  std::vector<models::VirtualDevice> devices;
  for (int i = 1; i <= 40; ++i)
    devices.push_back({.SecureIP = "10.8.0." + std::to_string(i), .Name = "d" + std::to_string(i),
                       .TargetIP = "192.168.1." + std::to_string(i)});
  std::atomic<int> running{0}, most{0};
  auto ping = [&](const std::string& host) -> common::Result<bool> {
    const int now = ++running;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(2ms);
    --running;
    const int last = std::stoi(host.substr(host.rfind('.') + 1));
    if (last % 10 == 0) return common::Error("ping.exe could not run");
    return last % 3 != 0;
  };
  const auto silent = silentVDevs(devices, ping);
  std::set<std::string> want;
  for (int i = 1; i <= 40; ++i)
    if (i % 3 == 0 || i % 10 == 0) want.insert("10.8.0." + std::to_string(i));
  EXPECT_EQ(silent, want);
  EXPECT_LE(most.load(), 16);
  EXPECT_GT(most.load(), 1);
  EXPECT_TRUE(silentVDevs({}, [](const std::string&) -> common::Result<bool> { return false; }).empty());
}

class ScanCacheTest : public testing::VDevTest {};

TEST_F(ScanCacheTest, WrittenWholeAndReadWithinLimits) {
  const std::string path = (root_ / "scan-cache.json").string();
  const std::vector<Map> devices{{{"IP", "192.168.1.20"}, {"MAC", "aa:bb:cc:00:00:20"}, {"Vendor", "Acme"},
                                  {"Hostname", "Living Room_Cam"}, {"IsOnvif", true}}};
  const auto at = clock_->Now() + 123ms;
  saveScanCache(path, at, "192.168.1.0/24", devices);
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, ::testing::HasSubstr("\n  \"subnet\": \"192.168.1.0/24\""));
  EXPECT_THAT(text, ::testing::HasSubstr("\"timestamp\": \"" + models::json::FormatTime(at) + "\""));
  auto back = loadScanCache(path, at + 3600s);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->timestamp, at);
  ASSERT_EQ(back->devices.size(), 1u);
  EXPECT_EQ(back->devices[0], (CachedDevice{"192.168.1.20", "aa:bb:cc:00:00:20", "Acme", "Living Room_Cam", true}));
  EXPECT_EQ(CacheName(back->devices[0]), "living-room-cam");
  auto old = loadScanCache(path, at + 3601s);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().Message(), "cache expired");
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(root_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);

  const std::string ts = models::json::FormatTime(at);
  for (const std::string& bad : std::vector<std::string>{
           "[]", "{\"devices\": []}", "{\"timestamp\": \"" + ts + "\", \"devices\": [{\"IP\": 7}]}",
        "{\"timestamp\": \"" + ts + "\", \"devices\": [[[[[[]]]]]]}",
        "{\"timestamp\": \"" + ts + "\", \"subnet\": \"" + std::string(kMaxScanCacheBytes, 'a') + "\"}",
        "{\"timestamp\": \"1500-01-01T00:00:00Z\", \"devices\": []}"})
    EXPECT_FALSE(ParseScanCache(bad).ok()) << bad.substr(0, 80);
}

TEST(NameLabel, OneLowerCaseDNSLabel) {
  for (const char* ok : {"cam", "living-room-cam", "device-192-168-1-20", "a"}) EXPECT_TRUE(IsNameLabel(ok)) << ok;
  for (const std::string& bad : {std::string(), std::string("Cam"), std::string("cam.lan"), std::string("-cam"),
                                std::string("cam-"), std::string("cam_1"), std::string(64, 'a')})
    EXPECT_FALSE(IsNameLabel(bad)) << bad;
  EXPECT_TRUE(IsNameLabel(std::string(63, 'a')));
  for (const char* ok : {"0.0.0.0", "192.168.1.20", "255.255.255.255"}) EXPECT_TRUE(IsDottedIPv4(ok)) << ok;
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "1..2.3", "::1", "1.2.3.a"})
    EXPECT_FALSE(IsDottedIPv4(bad)) << bad;
}

}  // namespace
}  // namespace lumarest::daemonvdev
