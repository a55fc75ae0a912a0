// The audit log for the API: every entry, newest created_at first, exactly as the audit
// repository lists them. An empty log gives an empty list, never an error.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/job.h"
#include "storage/repository/store.h"

namespace usecase::audit {

class QueryService {
 public:
  explicit QueryService(std::shared_ptr<repository::Store> store);

  // Store errors pass through unchanged.
  base::Result<std::vector<domain::AuditLog>> List(const base::ContextPtr& ctx) const;

 private:
  std::shared_ptr<repository::Store> store_;
};

}  // namespace usecase::audit
