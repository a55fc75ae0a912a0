#include "usecase/audit/query_service.h"

#include <utility>

namespace usecase::audit {

QueryService::QueryService(std::shared_ptr<repository::AuditLogRepository> entries)
    : entries_(std::move(entries)) {}

base::Result<std::vector<domain::AuditLog>> QueryService::List(const base::ContextPtr& ctx) const {
  return entries_->List(ctx);
}

}  // namespace usecase::audit
