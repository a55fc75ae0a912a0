/*
 * Checks how a node's code, unit name and id are derived from one another, and which ids and unit
 * names the agent accepts. A requested code is normalized first; unit name and node id follow from
 * the code, and an id can also be recovered from a unit name. Companion ids add a suffix to the
 * node id.
 */
#include "domain/node_identity.h"

#include <gtest/gtest.h>

namespace domain {
namespace {

// Blanks at the ends are dropped, then each inner space or hyphen becomes its own underscore; runs
// are not merged, so "---" gives "___".
TEST(NodeIdentityTest, NormalizeRequestedCode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Office-Main ", "office_main"},
      {"\t office main\n", "office_main"},
      {"---", "___"},
      {"ABC", "abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRequestedCode(c.in), c.want) << c.in;
}

// Codes that give the same unit give the same node id: creating the second one is refused.
TEST(NodeIdentityTest, UnitNameAndNodeIDFromCode) {
  // Underscores only mark where a capital goes, and a digit has none. So office_2x and office2x
  // share sstpOffice2x.service and the id sstp_office2x.
  struct Case {
    std::string code, unit, id;
  } cases[] = {
      {"office_main", "sstpOfficeMain.service", "sstp_office_main"},
      {"abc", "sstpAbc.service", "sstp_abc"},
      {"sstp_abc", "sstpAbc.service", "sstp_abc"},
      {"office_2x", "sstpOffice2x.service", "sstp_office2x"},
      {"office2x", "sstpOffice2x.service", "sstp_office2x"},
      {"a__b_", "sstpAB.service", "sstp_a_b"},
      {"___", "sstp.service", "sstp_unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemdUnitNameFromCode(c.code), c.unit) << c.code;
    EXPECT_EQ(canonicalNodeIDFromCode(c.code), c.id) << c.code;
  }
}

// Each capital starts a new word, so sstpABC gives sstp_a_b_c. When nothing is left after the
// prefix and suffix, the id is sstp_unknown.
TEST(NodeIdentityTest, CanonicalNodeIDFromUnitName) {
  struct Case {
    std::string unit, id;
  } cases[] = {
      {"sstpOfficeMain.service", "sstp_office_main"},
      {" sstpABC.service\n", "sstp_a_b_c"},
      {"sstpoffice.service", "sstp_office"},
      {"OfficeMain", "sstp_office_main"},
      {"hostkeep.service", "sstp_hostkeep"},
      {"sstp.service", "sstp_unknown"},
      {"", "sstp_unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalNodeIDFromUnitName(c.unit), c.id) << c.unit;
}

// The agent refuses ids and unit names of any other form.
TEST(NodeIdentityTest, AgentForms) {
  struct Case {
    std::string value;
    bool id, unit;
  } cases[] = {
      {"sstp_office_main", true, false},       {"sstp_", false, false},
      {"sstp_Office", false, false},           {"sstp_a/b", false, false},
      {"sstpOfficeMain.service", false, true}, {"sstp.service", false, false},
      {"sstpA-b_c.d.service", false, true},    {"sstp../x.service", false, false},
      {"sstpA b.service", false, false},
  };
  // Both checks run on each value, so a valid id must also fail as a unit name, and the reverse.
  for (const auto& c : cases) {
    EXPECT_EQ(IsAgentNodeID(c.value), c.id) << c.value;
    EXPECT_EQ(IsAgentUnitName(c.value), c.unit) << c.value;
  }
}

TEST(NodeIdentityTest, CompanionIDs) {
  EXPECT_EQ(ServiceID("sstp_a"), "sstp_a:service");
  EXPECT_EQ(RouteID("sstp_a"), "sstp_a:route");
  EXPECT_EQ(RuntimeID("sstp_a"), "sstp_a:runtime");
  EXPECT_EQ(MonitorID("sstp_a"), "sstp_a:monitor");
}

}  // namespace
}  // namespace domain
