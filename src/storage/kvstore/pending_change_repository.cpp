#include "storage/kvstore/pending_change_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/repository/errors.h"

namespace kvstore {
namespace {

constexpr std::string_view kPendingChangesMissing = "pending_changes bucket missing";
constexpr std::string_view kCurrentKey = "current";
constexpr std::string_view kLastRevertKey = "last_revert";

}  // namespace

base::Result<std::optional<std::string>> PendingChangeRepository::read(const base::ContextPtr& ctx,
                                                                       std::string_view key) {
  std::optional<std::string> raw;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * bucket,
                     RequireBucket(tx, kPendingChangesBucket, kPendingChangesMissing));
    ASSIGN_OR_RETURN(raw, GetCopy(*bucket, key));
    return base::Ok();
  }));
  return raw;
}

base::Status PendingChangeRepository::write(const base::ContextPtr& ctx, std::string_view key,
                                            std::string_view value) {
  return scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * bucket,
                     RequireBucket(tx, kPendingChangesBucket, kPendingChangesMissing));
    return WrapStatus("save pending change", bucket->Put(key, value));
  });
}

base::Result<domain::PendingChange> PendingChangeRepository::Current(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(std::optional<std::string> raw, read(ctx, kCurrentKey));
  if (!raw) return base::Fail(repository::ErrNotFound);
  return DecodeRecord<domain::PendingChange>(*raw, "decode pending change");
}

base::Status PendingChangeRepository::SaveCurrent(const base::ContextPtr& ctx,
                                                  const domain::PendingChange& change) {
  if (change.JobID.empty()) return base::Fail("pending change job id is required");
  return write(ctx, kCurrentKey, base::json::Encode(change));
}

base::Status PendingChangeRepository::DeleteCurrent(const base::ContextPtr& ctx) {
  return scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * bucket,
                     RequireBucket(tx, kPendingChangesBucket, kPendingChangesMissing));
    return WrapStatus("delete pending change", bucket->Delete(kCurrentKey));
  });
}

base::Result<domain::ChangeRevert> PendingChangeRepository::LastRevert(
    const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(std::optional<std::string> raw, read(ctx, kLastRevertKey));
  if (!raw) return base::Fail(repository::ErrNotFound);
  return DecodeRecord<domain::ChangeRevert>(*raw, "decode change revert");
}

base::Status PendingChangeRepository::SaveLastRevert(const base::ContextPtr& ctx,
                                                     const domain::ChangeRevert& revert) {
  return write(ctx, kLastRevertKey, base::json::Encode(revert));
}

}  // namespace kvstore
