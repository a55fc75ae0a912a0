// The job and audit records that every node command and action writes beside its records. The
// job and the entry of one command carry the same instant in their ids.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "domain/job.h"

namespace usecase::node {

// prefix + "_" + t in Unix nanoseconds: newID("job", t) == "job_1718000000123456789".
std::string newID(std::string_view prefix, const base::Time& t);

// A "pending" job of `job_type` on the node, id "job_<now ns>", version 1.
domain::Job newJob(std::string_view job_type, std::string_view node_id, const base::Time& now);

// The "accepted" audit entry written beside the job; its id carries the job's nanoseconds.
domain::AuditLog newAuditLog(std::string_view action, std::string_view node_id,
                             const base::Time& now);

}  // namespace usecase::node
