// The agent's node identifier rules, as tables.
#include "agent/system/node_identifiers.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

// The sstp prefix and .service suffix are dropped if present, then each capital after the first
// letter becomes an underscore and its small letter. An underscore already there is kept, so
// Office_Main gives office__main. The mapping is not one to one: sstpOffice and sstpoffice share
// an id. An empty stem becomes "unknown".
TEST(NodeIdentifiersTest, NodeIDFromUnitName) {
  struct Case {
    const char* unit;
    const char* id;
  } cases[] = {
      {"sstpOfficeMain.service", "sstp_office_main"},
      {"sstpABC.service", "sstp_a_b_c"},
      {"sstpoffice.service", "sstp_office"},
      {"sstpOffice_Main.service", "sstp_office__main"},
      {"sstp-office.service", "sstp_-office"},
      {"sstp.service", "sstp_unknown"},
      {"sstpX", "sstp_x"},
      {"OfficeMain.service", "sstp_office_main"},
  };
  for (const auto& c : cases) EXPECT_EQ(nodeIDFromUnitName(c.unit), c.id) << c.unit;
}

// Each value is tried against both patterns. Dots are allowed in a unit stem, so "sstp..service"
// passes, but a slash is not, which keeps the name inside its directory. A trailing newline must
// not slip past the end of the pattern.
TEST(NodeIdentifiersTest, Patterns) {
  struct Case {
    const char* value;
    bool node_id;
    bool unit_name;
  } cases[] = {
      {"sstp_office_main", true, false},   {"sstp_", false, false},
      {"sstp_Office", false, false},       {"sstp_a/b", false, false},
      {"sstp_a b", false, false},          {"sstpOffice.service", false, true},
      {"sstp.service", false, false},      {"sstp..service", false, true},
      {"sstp-x_y.z.service", false, true}, {"sstpOffice", false, false},
      {"sstp/../x.service", false, false}, {"sstpA.service\n", false, false},
      {"hostkeep.service", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isNodeID(c.value), c.node_id) << c.value;
    EXPECT_EQ(isUnitName(c.value), c.unit_name) << c.value;
  }
  // With both names bad, the id is reported, as it is checked first.
  EXPECT_EQ(validateNodeMutationPayload("bad", "bad").error().Text(), "invalid node_id");
  EXPECT_EQ(validateNodeMutationPayload("sstp_a", "bad").error().Text(), "invalid unit_name");
  EXPECT_TRUE(validateNodeMutationPayload("sstp_a", "sstpA.service"));
}

// Surrounding blanks are ignored, but case and the .service suffix count.
TEST(NodeIdentifiersTest, ReservedUnits) {
  for (const char* name : {"hostkeep.service", " vpndeck.service ", "tunwatch.service"}) {
    EXPECT_TRUE(isReservedManagedUnit(name)) << name;
  }
  for (const char* name : {"Hostkeep.service", "hostkeep", "sstpA.service"}) {
    EXPECT_FALSE(isReservedManagedUnit(name)) << name;
  }
}

// Blanks of any kind are refused, including the Unicode ones, because each value takes one line of
// the route state file. Empty values are accepted.
TEST(NodeIdentifiersTest, RouteValuesStayOneWordOnOneLine) {
  struct Case {
    const char* subnet;
    const char* gateway;
    const char* error;  // "" when accepted
  } cases[] = {
      {"10.1.0.0/24", "10.1.0.1", ""},
      {"", "", ""},
      {"10.1.0.0/24\nExecStartPre=/bin/rm -rf /", "10.1.0.1", "invalid route remote_subnet"},
      {"10.1.0.0/24", "10.1.0.1\r", "invalid route remote_gateway"},
      {"10.1.0.0/24 via 6.6.6.6", "10.1.0.1", "invalid route remote_subnet"},
      {"10.1.0.0/24", "10.1.0.1\t", "invalid route remote_gateway"},
      {"10.1.0.0/24", "10.1.0.1\xc2\x85", "invalid route remote_gateway"},  // NEL
      {"10.1.0.0/24\xc2\xa0x", "10.1.0.1", "invalid route remote_subnet"},  // no-break space
  };
  for (const auto& c : cases) {
    auto st = validateNodeRoute(protocol::NodeRoute{c.subnet, c.gateway});
    EXPECT_EQ(st ? "" : st.error().Text(), c.error) << c.subnet << " " << c.gateway;
  }
}

TEST(NodeIdentifiersTest, ControlCharacters) {
  // The last value holds the Unicode line separator U+2028. The accented letter further down is
  // also multi-byte yet accepted, so bytes above 0x7f are not refused as such. A plain space is
  // fine here, unlike in a route.
  for (const char* s : {"a\nb", "\r", "\t", "x\x7f", "\x1b[0m", "a\xe2\x80\xa8z"}) {
    EXPECT_TRUE(hasControlCharacter(s)) << s;
  }
  for (const char* s : {"", "plain SSID", "caf\xc3\xa9", "with-dash_and.dot"}) {
    EXPECT_FALSE(hasControlCharacter(s)) << s;
  }
}

}  // namespace
}  // namespace agent
