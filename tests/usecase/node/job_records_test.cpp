/*
 * One fixed instant is fed to the id, job and audit builders, and the records are compared field
 * by field. A job and its audit entry can then be matched by the shared nanosecond suffix, with
 * only the prefix differing.
 */
#include "usecase/node/job_records.h"

#include <gtest/gtest.h>

namespace usecase::node {
namespace {

TEST(JobRecordsTest, JobAndAuditEntryShareTheInstant) {
  const base::Time now = base::Time::FromUnixNano(1718000000123456789);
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
  // A new job is pending, so its start time must be absent rather than zero.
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
