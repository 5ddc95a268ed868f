#include "intern/discovery/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumarest::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// A name as length-prefixed labels with its zero byte.
void AppendName(Bytes& b, std::initializer_list<std::string_view> labels) {
  for (auto l : labels) {
    b.push_back(static_cast<std::uint8_t>(l.size()));
    Append(b, l);
  }
  b.push_back(0);
}

const char kArpText[] =
    "\r\n"
    "Interface: 192.168.1.5 --- 0xb\r\n"
    "  Internet Address      Physical Address      Type\r\n"
    "  192.168.1.1           AA-BB-CC-DD-EE-01     dynamic   \r\n"
    "  192.168.1.10          aa-bb-cc-dd-ee-0a     dynamic\r\n"
    "  192.168.1.11          aa-bb                 dynamic\r\n"
    "  192.168.1.255         ff-ff-ff-ff-ff-ff     static    \r\n"
    "  224.0.0.22            01-00-5e-00-00-16     static\r\n"
    "\r\n"
    "Interface: 10.8.0.2 --- 0x1c\r\n"
    "  Internet Address      Physical Address      Type\r\n"
    "  10.8.0.255            ff-ff-ff-ff-ff-ff     static\r\n";

TEST(ArpOutput, RowsOfEveryInterfaceInOrderWithAnyLineEnd) {
  const std::vector<ArpEntry> want = {
      {"192.168.1.1", "aa:bb:cc:dd:ee:01"},   {"192.168.1.10", "aa:bb:cc:dd:ee:0a"},
      {"192.168.1.255", "ff:ff:ff:ff:ff:ff"}, {"224.0.0.22", "01:00:5e:00:00:16"},
      {"10.8.0.255", "ff:ff:ff:ff:ff:ff"},
  };
  std::string lf = kArpText;
  std::erase(lf, '\r');
  for (const std::string& text : {std::string(kArpText), lf}) {
    auto rows = ParseArpOutput(text);
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    EXPECT_EQ(*rows, want);
  }
  auto none = ParseArpOutput("No ARP Entries Found.\r\n");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(ArpOutput, RefusesOversizedOutputAndTables) {
  EXPECT_FALSE(ParseArpOutput(std::string(kMaxArpBytes + 1, ' ')).ok());
  std::string many;
  for (std::size_t i = 0; i <= kMaxArpRows; ++i) many += "10.0.0.1 aa-bb-cc-dd-ee-ff dynamic\n";
  ASSERT_LE(many.size(), kMaxArpBytes);
  EXPECT_FALSE(ParseArpOutput(many).ok());
}

TEST(Hostnames, ValidityAndAllowedBytes) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case valid[] = {
      {"ab12", true},         {"a", false},           {std::string(63, 'x'), true}, {std::string(64, 'x'), false},
      {"abcdef01234", false}, {"abcdef0123", true},   {"00-11-22-33-44", false},    {"192.168.1.5", false},
      {"fe80::1", false},     {"cam.lan.home", true},
  };
  for (const auto& c : valid) EXPECT_EQ(IsValidHostname(c.name), c.valid) << c.name;

  const Case bytes[] = {
      {"Living Room_Cam", true}, {"printer-2.lan", true}, {"", false},        {"cam$1", false},
      {"a\x1b[2Jb", false},      {"caf\xc3\xa9", false},  {"x\ny", false},   {std::string("a\0b", 3), false},
      {"<script>", false},       {"a/b", false},
  };
  for (const auto& c : bytes) EXPECT_EQ(HasOnlyHostnameBytes(c.name), c.valid) << c.name;
}

TEST(Hostnames, ReverseDNSAnswers) {
  const std::pair<std::string, std::string> cases[] = {
      {"printer.lan.", "printer"}, {"Office-PC.corp.example", "office-pc"}, {"router.lan", ""},
      {"my-gateway.lan", ""},      {"dhcp-12.lan", ""},                     {"dynamic-7.isp.example", ""},
      {"Router.lan", "router"},    {"cam$1.lan", ""},                       {"abcdef012345.lan", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ReverseDNSHostname(in), want) << in;
}

TEST(NetBIOS, RequestBytes) {
  Bytes want = {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x43, 0x4B};
  want.insert(want.end(), 30, 0x41);
  want.insert(want.end(), {0x00, 0x00, 0x21, 0x00, 0x01});
  const auto got = BuildNetBIOSRequest();
  EXPECT_EQ(Bytes(got.begin(), got.end()), want);
}

// A node status answer: 56 bytes of header and question, the count, then the entries.
Bytes NodeStatus(std::vector<std::pair<std::string, std::uint8_t>> entries, int count = -1) {
  Bytes b(56, 0);
  b[2] = 0x84;
  b.push_back(static_cast<std::uint8_t>(count < 0 ? entries.size() : count));
  for (auto& [name, suffix] : entries) {
    std::string n = name;
    n.resize(15, ' ');
    Append(b, n);
    b.push_back(suffix);
    b.insert(b.end(), {0x04, 0x00});
  }
  return b;
}

TEST(NetBIOS, FirstWorkstationOrServerNameOfTheAnswer) {
  struct Case {
    const char* what;
    Bytes msg;
    std::string want;
  };
  Bytes shortOne = NodeStatus({{"CAM-01", 0x00}});
  shortOne.resize(74);
  const Case cases[] = {
      {"0x1C then 0x00", NodeStatus({{"WORKGROUP", 0x1C}, {"CAM-01", 0x00}}), "cam-01"},
      {"server suffix", NodeStatus({{"NAS", 0x20}}), "nas"},
      {"bad bytes skipped", NodeStatus({{"CAM$01", 0x00}, {"CAM 2", 0x00}}), "cam 2"},
      {"hex serial rejected", NodeStatus({{"00112233AABB", 0x00}}), ""},
      {"zero count", NodeStatus({{"CAM-01", 0x00}}, 0), ""},
      {"count beyond the data", NodeStatus({{"WORKGROUP", 0x1C}}, 9), ""},
      {"under 57 bytes", Bytes(56, 0), ""},
      {"under 75 bytes", shortOne, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseNetBIOSResponse(c.msg);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  EXPECT_FALSE(ParseNetBIOSResponse(Bytes(kMaxAnswerBytes + 1, 0)).ok());
}

TEST(MDNS, QueryForAnAddress) {
  EXPECT_EQ(BuildReverseName("192.168.1.40"), "40.1.168.192.in-addr.arpa");
  EXPECT_EQ(BuildReverseName("fe80::1"), "");
  auto q = BuildMDNSQuery(BuildReverseName("192.168.1.40"));
  ASSERT_TRUE(q.ok());
  Bytes want = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  AppendName(want, {"40", "1", "168", "192", "in-addr", "arpa"});
  want.insert(want.end(), {0x00, 0x0C, 0x00, 0x01});
  EXPECT_EQ(q->size(), 43u);
  EXPECT_EQ(*q, want);
  EXPECT_FALSE(BuildMDNSQuery(std::string(64, 'a')).ok());
}

// A response to the PTR question whose one answer's owner is the label "local" and whose data
// is the given bytes (data starts at the returned offset).
Bytes Response(const Bytes& data, std::size_t* dataAt = nullptr, std::size_t* ownerAt = nullptr) {
  Bytes b = {0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0};
  AppendName(b, {"40", "1", "168", "192", "in-addr", "arpa"});
  b.insert(b.end(), {0x00, 0x0C, 0x00, 0x01});
  if (ownerAt) *ownerAt = b.size();
  AppendName(b, {"local"});
  b.insert(b.end(), {0x00, 0x0C, 0x00, 0x01, 0, 0, 0, 120, 0, static_cast<std::uint8_t>(data.size())});
  if (dataAt) *dataAt = b.size();
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(MDNS, AnswerNames) {
  std::size_t dataAt = 0, ownerAt = 0;
  Response({}, &dataAt, &ownerAt);
  const auto owner = static_cast<std::uint8_t>(ownerAt);
  const auto self = static_cast<std::uint8_t>(dataAt + 4);  // the pointer after "cam"
  struct Case {
    const char* what;
    Bytes data;
    std::string name;  // as read
    std::string host;  // as the scan keeps it
  };
  const Case cases[] = {
      {"label plus pointer", {7, 'P', 'r', 'i', 'n', 't', 'e', 'r', 0xC0, owner}, "Printer.local", "printer"},
      {"plain labels", {3, 'c', 'a', 'm', 3, 'l', 'a', 'n', 0}, "cam.lan", "cam.lan"},
      {"pointer to itself", {3, 'c', 'a', 'm', 0xC0, self}, "cam", "cam"},
      {"pointer forward", {3, 'c', 'a', 'm', 0xC0, static_cast<std::uint8_t>(self + 10)}, "cam", "cam"},
      {"label past the end", {3, 'c', 'a', 'm', 9, 'x'}, "cam", "cam"},
      {"odd bytes", {4, 'c', '$', 'm', '1', 0}, "c$m1", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseMDNSResponse(Response(c.data));
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(*got, c.name) << c.what;
    EXPECT_EQ(MDNSHostname(*got), c.host) << c.what;
  }
  EXPECT_EQ(MDNSHostname("local"), "local");
  EXPECT_EQ(MDNSHostname("tv.local."), "tv.local");
}

TEST(MDNS, NoNameFromQueriesShortOrEmptyAnswers) {
  Bytes query = Response({3, 'c', 'a', 'm', 0});
  query[2] = 0;  // not a response
  Bytes noAnswers = Response({3, 'c', 'a', 'm', 0});
  noAnswers[7] = 0;
  Bytes truncated = Response({3, 'c', 'a', 'm', 0});
  truncated.resize(truncated.size() - 12);  // the answer's fixed part is cut
  for (const Bytes& msg : {query, noAnswers, truncated, Bytes(11, 0)}) {
    auto got = ParseMDNSResponse(msg);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "");
  }
}

TEST(MDNS, RefusesOversizedMessagesAndNames) {
  EXPECT_FALSE(ParseMDNSResponse(Bytes(kMaxAnswerBytes + 1, 0)).ok());
  Bytes longName;
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.push_back(0);
  EXPECT_FALSE(ReadDNSName(longName, 0).ok());
  Bytes manyLabels;
  for (int i = 0; i <= kMaxNameLabels; ++i) manyLabels.insert(manyLabels.end(), {1, 'a'});
  manyLabels.push_back(0);
  EXPECT_FALSE(ReadDNSName(manyLabels, 0).ok());
}

const char kProbeMatches[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery">
<SOAP-ENV:Header><wsa:MessageID>urn:uuid:reply-1</wsa:MessageID>
<wsa:RelatesTo> urn:uuid:probe-7 </wsa:RelatesTo></SOAP-ENV:Header>
<SOAP-ENV:Body><d:ProbeMatches>
<d:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:cam-a</wsa:Address></wsa:EndpointReference>
<d:Types attr="a>b">dn:NetworkVideoTransmitter</d:Types><!-- <d:XAddrs>http://1.1.1.1/</d:XAddrs> -->
<d:XAddrs>http://192.168.1.64/onvif/device_service http://[fe80::1]/onvif/device_service</d:XAddrs></d:ProbeMatch>
<d:ProbeMatch><d:XAddrs>http://admin@192.168.1.65:8080/onvif/device_service</d:XAddrs></d:ProbeMatch>
<d:ProbeMatch><d:XAddrs>not a url</d:XAddrs></d:ProbeMatch>
<d:ProbeMatch><d:XAddrs>http://[fe80::2]:80/</d:XAddrs><d:XAddrs>http://10.0.0.9/</d:XAddrs></d:ProbeMatch>
<d:ProbeMatch/>
</d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>)";

TEST(WSDiscovery, HostOfEachMatchFirstAddress) {
  auto got = ParseProbeMatches(kProbeMatches);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->relatesTo, "urn:uuid:probe-7");
  EXPECT_EQ(got->hosts, (std::vector<std::string>{"192.168.1.64", "192.168.1.65", "fe80::2"}));
}

TEST(WSDiscovery, RefusesMalformedDeepOrHugeReplies) {
  std::string deep;
  for (int i = 0; i <= kMaxXmlDepth; ++i) deep += "<a>";
  for (int i = 0; i <= kMaxXmlDepth; ++i) deep += "</a>";
  std::string many = "<m>";
  for (std::size_t i = 0; i <= kMaxProbeMatches; ++i) many += "<ProbeMatch><XAddrs>http://1.2.3.4/</XAddrs></ProbeMatch>";
  many += "</m>";
  for (const std::string& bad : {deep, many, std::string("<a><b></a>"), std::string("<a></a></a>"),
                                 std::string("<a x=\"unclosed>"), std::string("<!-- open"),
                                 std::string(kMaxProbeMatchBytes + 1, ' ')})
    EXPECT_FALSE(ParseProbeMatches(bad).ok()) << bad.substr(0, 40);
}

TEST(IPv4, ParseAndFormat) {
  EXPECT_EQ(ParseIPv4("192.168.1.40"), 0xC0A80128u);
  EXPECT_EQ(FormatIPv4(0xC0A80128u), "192.168.1.40");
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "a.b.c.d", "1..2.3"})
    EXPECT_FALSE(ParseIPv4(bad).has_value()) << bad;
}

}  // namespace
}  // namespace lumarest::discovery
