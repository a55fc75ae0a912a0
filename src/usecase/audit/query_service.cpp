/*
 * Reads the audit log in one read transaction into a list declared outside it, so the entries
 * outlive the transaction; a store error replaces the list.
 */
#include "usecase/audit/query_service.h"

#include <utility>

namespace usecase::audit {

QueryService::QueryService(std::shared_ptr<repository::Store> store) : store_(std::move(store)) {}

base::Result<std::vector<domain::AuditLog>> QueryService::List(const base::ContextPtr& ctx) const {
  std::vector<domain::AuditLog> entries;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(entries, tx.AuditLogs().List(ctx));
    return base::Ok();
  }));
  return entries;
}

}  // namespace usecase::audit
