// The job queue. Jobs are never deleted; the dispatcher moves one through its states by saving
// the whole record again.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/job.h"

namespace repository {

class JobRepository {
 public:
  virtual ~JobRepository() = default;
  virtual base::Result<domain::Job> Get(const base::ContextPtr& ctx, std::string_view id) = 0;
  // Newest created_at first.
  virtual base::Result<std::vector<domain::Job>> List(const base::ContextPtr& ctx) = 0;
  // The jobs in `status`, newest created_at first. The table never shrinks, so the others are
  // read and let go at once: memory follows the jobs kept, not the table.
  virtual base::Result<std::vector<domain::Job>> ListWithStatus(const base::ContextPtr& ctx,
                                                                std::string_view status) = 0;
  virtual base::Status Save(const base::ContextPtr& ctx, const domain::Job& job) = 0;
};

}  // namespace repository
