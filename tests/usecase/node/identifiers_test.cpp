/*
 * Table-driven checks pin how text typed for a node becomes a lower-case code, a systemd unit name
 * and a node id, and how job and audit records get theirs. A code reaches its unit name and id by
 * separate calls, while an existing unit maps back to an id; the expected tables keep both
 * directions in agreement.
 */
#include "usecase/node/identifiers.h"

#include <gtest/gtest.h>

namespace usecase::node {
namespace {

TEST(IdentifiersTest, NormalizeRequestedCode) {
  // Outer whitespace is trimmed first, then inner spaces and hyphens each become one underscore.
  // Runs are not collapsed, so three hyphens give three underscores.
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
TEST(IdentifiersTest, UnitNameAndNodeIDFromCode) {
  // Empty parts vanish and a leading sstp part is not doubled. A digit starts no new word in the
  // id, so office_2x and office2x both yield sstp_office2x.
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

TEST(IdentifiersTest, CanonicalNodeIDFromUnitName) {
  // Each capital after the prefix opens a word, hence ABC becomes a_b_c. When nothing remains, the
  // id falls back to sstp_unknown.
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

TEST(IdentifiersTest, JobAndAuditEntryShareTheInstant) {
  const base::Time now = base::Time::FromUnixNano(1718000000123456789);
  // The id is the prefix, an underscore and the full nanosecond count, so equal prefixes at the
  // same instant collide.
  EXPECT_EQ(newID("nat_patch", now), "nat_patch_1718000000123456789");

  const domain::Job job = newJob("node.update", "sstp_a", now);
  EXPECT_EQ(job.ID, "job_1718000000123456789");
  EXPECT_EQ(job.JobType, "node.update");
  EXPECT_EQ(job.TargetType, "node");
  EXPECT_EQ(job.TargetID, "sstp_a");
  EXPECT_EQ(job.Status, "pending");
  EXPECT_EQ(job.CreatedAt, now);
  EXPECT_EQ(job.UpdatedAt, now);
  EXPECT_EQ(job.Version, 1);
  EXPECT_FALSE(job.StartedAt.has_value());

  const domain::AuditLog entry = newAuditLog("node.update", "sstp_a", now);
  EXPECT_EQ(entry.ID, "audit_1718000000123456789");
  EXPECT_EQ(entry.Action, "node.update");
  EXPECT_EQ(entry.ObjectType, "node");
  EXPECT_EQ(entry.ObjectID, "sstp_a");
  EXPECT_EQ(entry.Result, "accepted");
  EXPECT_EQ(entry.CreatedAt, now);
}

}  // namespace
}  // namespace usecase::node
