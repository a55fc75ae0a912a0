/*
 * Fills in a pending job and an accepted audit entry for a node from a type or action name, the
 * node id and one instant. Both take their ids from newID.
 */
#include "usecase/node/job_records.h"

#include "domain/values.h"

namespace usecase::node {

std::string newID(std::string_view prefix, const base::Time& t) {
  return std::string(prefix) + "_" + std::to_string(t.UnixNano());
}

domain::Job newJob(std::string_view job_type, std::string_view node_id, const base::Time& now) {
  domain::Job job;
  // The id and both timestamps come from the one `now`; a caller that passes the same value to
  // newAuditLog gets matching id suffixes.
  job.ID = newID("job", now);
  job.JobType = job_type;
  job.TargetType = domain::kTargetNode;
  job.TargetID = node_id;
  job.Status = domain::kJobPending;
  job.CreatedAt = now;
  job.UpdatedAt = now;
  job.Version = 1;
  return job;
}

domain::AuditLog newAuditLog(std::string_view action, std::string_view node_id,
                             const base::Time& now) {
  domain::AuditLog entry;
  entry.ID = newID("audit", now);
  entry.Action = action;
  entry.ObjectType = domain::kObjectNode;
  entry.ObjectID = node_id;
  entry.Result = domain::kAuditAccepted;
  entry.CreatedAt = now;
  return entry;
}

}  // namespace usecase::node
