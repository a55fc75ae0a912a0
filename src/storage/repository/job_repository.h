// The job queue. The dispatcher moves a job through its states by saving the whole record
// again. A save that adds a job may remove the oldest finished ones beyond the store's
// retention limit; pending and running jobs are never removed.
#pragma once

#include <cstddef>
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
  // The jobs in `status`, newest created_at first. The table holds up to the retention limit,
  // so the others are read and let go at once: memory follows the jobs kept, not the table.
  virtual base::Result<std::vector<domain::Job>> ListWithStatus(const base::ContextPtr& ctx,
                                                                std::string_view status) = 0;
  // How many jobs are in `status`, without decoding the jobs that cannot be.
  virtual base::Result<std::size_t> CountWithStatus(const base::ContextPtr& ctx,
                                                    std::string_view status) = 0;
  virtual base::Status Save(const base::ContextPtr& ctx, const domain::Job& job) = 0;
};

}  // namespace repository
