#include "intern/models/vdevices.h"

#include <gtest/gtest.h>

#include "intern/models/store-test-support.h"

namespace lumarest::models {
namespace {

namespace fs = std::filesystem;

class VDevicesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ResetDevicesManagerForTest();
  }
  void TearDown() override {
    ResetDevicesManagerForTest();
    StoreTest::TearDown();
  }
  fs::path Dir() { return config::Dirs().configDir; }
  fs::path File() { return Dir() / "vdevices.json"; }
  static VirtualDevice Dev(std::string ip, std::string name = "cam") {
    return VirtualDevice{.SecureIP = std::move(ip), .Name = std::move(name), .TargetIP = "192.168.1.20"};
  }
  static std::vector<std::string> IPs(const std::vector<VirtualDevice>& l) {
    std::vector<std::string> out;
    for (const auto& d : l) out.push_back(d.SecureIP + "=" + d.Name);
    return out;
  }
};

const char* kOneDevice = R"({"VirtualDevices": [{"SecureIP": "10.99.0.5", "Name": "printer", "TargetIP": "192.168.1.9"}]})";

TEST_F(VDevicesTest, ALoneLegacyFileIsRenamedOnceAndLoaded) {
  Write(Dir() / "devices.json", kOneDevice);
  auto& m = GetDevicesManager();
  EXPECT_TRUE(fs::exists(File()));
  EXPECT_FALSE(fs::exists(Dir() / "devices.json"));
  EXPECT_TRUE(Logged("Migrated devices.json -> vdevices.json"));
  EXPECT_EQ(IPs(m.GetDevices()), std::vector<std::string>{"10.99.0.5=printer"});
  EXPECT_TRUE(m.LoadState().first);
}

TEST_F(VDevicesTest, WithBothFilesNothingIsRenamed) {
  Write(Dir() / "devices.json", R"({"VirtualDevices": []})");
  Write(File(), kOneDevice);
  auto& m = GetDevicesManager();
  EXPECT_TRUE(fs::exists(Dir() / "devices.json"));
  EXPECT_FALSE(Logged("Migrated"));
  EXPECT_EQ(m.GetDevices().size(), 1u);
}

TEST_F(VDevicesTest, NoFileIsUntrustedUntilTheFirstSave) {
  auto& m = GetDevicesManager();
  auto [ok, err] = m.LoadState();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(!err.ok() && err.error().Is(common::ErrorKind::kNotExist)) << err.Message();
  EXPECT_TRUE(Logged("No vdevices.json found, starting fresh: "));
  EXPECT_TRUE(m.ForSync().empty());
  ASSERT_TRUE(m.AddDevice(Dev("10.99.0.1")).ok());
  EXPECT_TRUE(m.LoadState().first);
  EXPECT_TRUE(m.LoadState().second.ok());
}

TEST_F(VDevicesTest, AddReplacesInPlaceUpdateAndRemoveKeepOrder) {
  auto& m = GetDevicesManager();
  ASSERT_TRUE(m.AddDevice(Dev("10.99.0.1", "a")).ok());
  ASSERT_TRUE(m.AddDevice(Dev("10.99.0.2", "b")).ok());
  ASSERT_TRUE(m.AddDevice(Dev("10.99.0.3", "c")).ok());
  ASSERT_TRUE(m.AddDevice(Dev("10.99.0.1", "a2")).ok());
  EXPECT_EQ(IPs(m.GetDevices()), (std::vector<std::string>{"10.99.0.1=a2", "10.99.0.2=b", "10.99.0.3=c"}));
  ASSERT_TRUE(m.UpdateDevice(Dev("10.99.0.3", "c2")).ok());
  ASSERT_TRUE(m.RemoveDevice("10.99.0.2").ok());
  EXPECT_EQ(IPs(m.GetDevices()), (std::vector<std::string>{"10.99.0.1=a2", "10.99.0.3=c2"}));
  ResetDevicesManagerForTest();
  EXPECT_EQ(IPs(GetDevicesManager().GetDevices()), (std::vector<std::string>{"10.99.0.1=a2", "10.99.0.3=c2"}));
}

TEST_F(VDevicesTest, UnknownRemoveOrUpdateWritesNothing) {
  auto& m = GetDevicesManager();
  ASSERT_TRUE(m.AddDevice(Dev("10.99.0.1")).ok());
  fs::remove(File());
  EXPECT_TRUE(m.RemoveDevice("10.99.0.9").ok());
  EXPECT_TRUE(m.UpdateDevice(Dev("10.99.0.9")).ok());
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(VDevicesTest, FileFormOmitsEmptyFieldsAndWritesTheZeroTime) {
  auto& m = GetDevicesManager();
  ASSERT_TRUE(m.SetDevices({}).ok());
  EXPECT_EQ(Read(File()), "{\n  \"VirtualDevices\": []\n}");
  VirtualDevice d = Dev("10.99.0.1");
  d.Ports = "22,80";
  ASSERT_TRUE(m.SetDevices({d}).ok());
  EXPECT_EQ(Read(File()),
            "{\n  \"VirtualDevices\": [\n    {\n      \"SecureIP\": \"10.99.0.1\",\n      \"Name\": \"cam\",\n"
            "      \"TargetIP\": \"192.168.1.20\",\n      \"Ports\": \"22,80\",\n"
            "      \"CreatedAt\": \"0001-01-01T00:00:00Z\"\n    }\n  ]\n}");
}

TEST_F(VDevicesTest, ACorruptFileKeepsTheListAndIsKeptAside) {
  auto& m = GetDevicesManager();
  ASSERT_TRUE(m.AddDevice(Dev("10.99.0.1")).ok());
  Write(File(), "{\"VirtualDevices\": [");
  auto st = m.Load();
  EXPECT_FALSE(st.ok());
  auto [ok, err] = m.LoadState();
  EXPECT_TRUE(ok) << "a save succeeded before";
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(m.GetDevices().size(), 1u);
  EXPECT_EQ(Read(File().string() + ".corrupt"), "{\"VirtualDevices\": [");
}

TEST_F(VDevicesTest, AFailedSaveKeepsTheChangeInMemory) {
  auto& m = GetDevicesManager();
  system::SetFreeSpaceFuncForTest([](const std::string&) -> common::Result<std::uint64_t> { return 1; });
  EXPECT_FALSE(m.AddDevice(Dev("10.99.0.1")).ok());
  EXPECT_TRUE(Logged("Cannot save vdevices.json: "));
  EXPECT_EQ(m.GetDevices().size(), 1u);
  EXPECT_FALSE(m.LoadState().first);
}

}  // namespace
}  // namespace lumarest::models
