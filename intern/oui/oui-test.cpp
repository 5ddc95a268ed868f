#include "intern/oui/oui.h"

#include <gtest/gtest.h>

namespace lumarest::oui {

extern const Table kFixtureTable;

namespace {

TEST(VendorTableTest, GeneratedFromQuotedCsv) {
  struct Case {
    const char* key;
    const char* want;  // nullptr: not in the table
  } cases[] = {
      {"00000c", "Cisco Systems, Inc"},      // quoted comma
      {"A1B2C3", "The \"Quoted\" Works"},    // doubled quotes; key in upper case
      {"0a0b0c", "Gr\xc3\xbcne Netz GmbH"},  // UTF-8 name, address across two lines
      {"080030", "First Holder"},            // listed twice: the first row holds
      {"fcffaa", " Spaced Name "},           // as spelt
      {"123456", nullptr},                   // another registry's row
      {"00000d", nullptr},
      {"00000", nullptr},
      {"00-00-0c", nullptr},
  };
  for (const auto& c : cases) {
    auto got = FindVendor(kFixtureTable, c.key);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.key;
      EXPECT_EQ(*got, c.want) << c.key;
    } else {
      EXPECT_FALSE(got.has_value()) << c.key << " -> " << got.value_or("");
    }
  }
  EXPECT_EQ(kFixtureTable.size, 6u);
  for (std::size_t i = 1; i < kFixtureTable.size; ++i) {
    EXPECT_LT(kFixtureTable.prefixes[i - 1], kFixtureTable.prefixes[i]);
  }
  // Two prefixes of one maker share their bytes.
  EXPECT_EQ(FindVendor(kFixtureTable, "f4bd9e")->data(), FindVendor(kFixtureTable, "00000c")->data());
}

TEST(VendorLookupTest, FixedAnswersAndRegistry) {
  VendorLookup lookup(kRegistryTable, {"02:aa:bb:cc:dd:ee", "0a:00:27:00:00:01"});
  struct Case {
    const char* mac;
    const char* want;
  } cases[] = {
      {"", "Unknown"},
      {"00:00:00:00:00:00", "Unknown"},
      {"02:11:22:33:44:55", "Unregistered Device"},
      {"02:AA:BB:CC:DD:EE", "Lumarest Gateway"},  // own adapter, upper case
      {"02:aa:bb:cc:dd:ee", "Lumarest Gateway"},
      {"0A:00:27:00:00:01", "Lumarest Gateway"},
      {"02-aa-bb-cc-dd-ee", "Unregistered Device"},  // locally administered: no table lookup
      {"00:00:0C:11:22:33", "Cisco Systems, Inc"},
      {"00:00:0c:11:22:33", "Cisco Systems, Inc"},
      {"00-00-0c-11-22-33", "Unknown Vendor"},  // dashes stay in the key
      {"00000c112233", "Unknown Vendor"},
      {"00:00:0c:11:22:3", "Unknown Vendor"},
      {"00:00:0c:11:22:33:44", "Unknown Vendor"},
      {"fc:ff:f0:11:22:33", "Unknown Vendor"},  // unassigned prefix
      {"zz:00:0c:11:22:33", "Unknown Vendor"},
      {"00:00:0c-11:22:33", "Cisco Systems, Inc"},  // only the first three bytes form the key
  };
  for (const auto& c : cases) EXPECT_EQ(lookup.LookupVendor(c.mac), c.want) << c.mac;
}

TEST(VendorLookupTest, RegistrySnapshotIsWhole) {
  // Spot checks across the listing: first and repeated prefixes and a name with non-ASCII letters.
  EXPECT_EQ(kRegistryTable.size, 32527u);
  EXPECT_EQ(FindVendor(kRegistryTable, "080030"), "NETWORK RESEARCH CORPORATION");
  EXPECT_EQ(FindVendor(kRegistryTable, "0001c8"), "THOMAS CONRAD CORP.");
  EXPECT_EQ(FindVendor(kRegistryTable, "fcffaa"), "IEEE Registration Authority");
  EXPECT_EQ(FindVendor(kRegistryTable, "44b295"), "Sichuan\xc2\xa0" "AI-Link\xc2\xa0Technology\xc2\xa0" "Co.,\xc2\xa0Ltd.");
}

TEST(OwnMACsTest, FromInterfaces) {
  std::vector<platform::Adapter> adapters(3);
  adapters[0].mac = "02:AA:bb:cc:dd:ee";
  adapters[1].loopback = true;  // no hardware address
  adapters[2].mac = "00:15:5d:01:02:03";
  EXPECT_EQ(OwnMACs(adapters), (std::set<std::string>{"02:aa:bb:cc:dd:ee", "00:15:5d:01:02:03"}));

  // The process-wide lookup knows this host's own adapters.
  auto host = platform::Adapters();
  ASSERT_TRUE(host.ok()) << host.error().Message();
  for (const auto& a : *host) {
    if (!a.mac.empty()) {
      EXPECT_TRUE(IsOwnMAC(a.mac)) << a.name << " " << a.mac;
    }
  }
  EXPECT_FALSE(IsOwnMAC("02:11:22:33:44:55"));
  EXPECT_EQ(LookupVendor("00:00:0C:11:22:33"), "Cisco Systems, Inc");
}

}  // namespace
}  // namespace lumarest::oui
