#include "storage/kvstore/audit_log_repository.h"

#include <algorithm>

#include "domain/actor.h"
#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"

namespace kvstore {
namespace {

constexpr std::string_view kAuditMissing = "audit_logs bucket missing";

}  // namespace

base::Result<std::vector<domain::AuditLog>> AuditLogRepository::List(const base::ContextPtr& ctx) {
  std::vector<domain::AuditLog> entries;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * logs, RequireBucket(tx, kAuditLogsBucket, kAuditMissing));
    ASSIGN_OR_RETURN(entries, DecodeValues<domain::AuditLog>(*logs, "decode audit log"));
    return base::Ok();
  }));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const domain::AuditLog& a, const domain::AuditLog& b) {
                     return a.CreatedAt > b.CreatedAt;
                   });
  return entries;
}

base::Status AuditLogRepository::Save(const base::ContextPtr& ctx, const domain::AuditLog& entry) {
  if (entry.ID.empty()) return base::Fail("audit log id is required");
  // The writer that names no actor writes for whoever its context works for.
  std::string value;
  if (entry.Actor.empty()) {
    domain::AuditLog stamped = entry;
    stamped.Actor = domain::ActorOf(ctx);
    value = base::json::Encode(stamped);
  } else {
    value = base::json::Encode(entry);
  }
  return scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * logs, RequireBucket(tx, kAuditLogsBucket, kAuditMissing));
    ASSIGN_OR_RETURN(std::optional<std::string_view> existing, logs->Get(entry.ID));
    RETURN_IF_ERROR(WrapStatus("save audit log", logs->Put(entry.ID, value)));
    if (existing) return base::Ok();
    return WrapStatus("prune audit log",
                      NoteInsertAndPrune(*logs, retention_, [](std::string_view) { return true; }));
  });
}

}  // namespace kvstore
