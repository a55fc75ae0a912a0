#include "storage/kvstore/node_companion.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/repository/errors.h"

namespace kvstore {
namespace {

struct Buckets {
  engine::Bucket* primary = nullptr;
  engine::Bucket* node_index = nullptr;
  engine::Bucket* second_index = nullptr;  // nullptr when the kind has none
};

base::Result<Buckets> WriteBuckets(engine::Tx& tx, const CompanionKind& kind) {
  Buckets b;
  ASSIGN_OR_RETURN(b.primary, RequireBucket(tx, kind.primary, kind.buckets_missing));
  ASSIGN_OR_RETURN(b.node_index, RequireIndex(tx, kind.node_index, kind.indexes_missing));
  if (!kind.second_index.empty()) {
    ASSIGN_OR_RETURN(b.second_index, RequireIndex(tx, kind.second_index, kind.indexes_missing));
  }
  return b;
}

}  // namespace

base::Status SaveCompanion(DB& db, const base::ContextPtr& ctx, const CompanionKind& kind,
                           const CompanionWrite& w, const ReadStored& read_stored) {
  return db.Update(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Buckets b, WriteBuckets(tx, kind));

    ASSIGN_OR_RETURN(std::optional<std::string> previous_id, GetCopy(*b.node_index, w.node_id));
    if (previous_id.has_value()) {
      ASSIGN_OR_RETURN(std::optional<std::string> previous, GetCopy(*b.primary, *previous_id));
      if (previous.has_value() && b.second_index != nullptr) {
        ASSIGN_OR_RETURN(StoredCompanion old, read_stored(*previous));
        // Dropped even when the key stays the same: the entry is written again below, and a
        // replaced record under another id must not block its successor's key.
        if (!old.second_key.empty()) {
          RETURN_IF_ERROR(WrapStatus(kind.delete_previous_second,
                                     DeleteIfNames(*b.second_index, old.second_key, *previous_id)));
        }
      }
      if (*previous_id != w.id) {
        RETURN_IF_ERROR(WrapStatus(kind.delete_previous, b.primary->Delete(*previous_id)));
      }
    }

    if (!previous_id.has_value() || *previous_id != w.id) {
      ASSIGN_OR_RETURN(std::optional<std::string> moving, GetCopy(*b.primary, w.id));
      if (moving.has_value()) {
        ASSIGN_OR_RETURN(StoredCompanion old, read_stored(*moving));
        if (old.node_id != w.node_id && !old.node_id.empty()) {
          RETURN_IF_ERROR(WrapStatus(kind.delete_previous_node_index,
                                     DeleteIfNames(*b.node_index, old.node_id, w.id)));
        }
        if (b.second_index != nullptr && !old.second_key.empty()) {
          RETURN_IF_ERROR(WrapStatus(kind.delete_previous_second,
                                     DeleteIfNames(*b.second_index, old.second_key, w.id)));
        }
      }
    }

    if (b.second_index != nullptr && kind.unique_second) {
      ASSIGN_OR_RETURN(std::optional<std::string> holder, GetCopy(*b.second_index, w.second_key));
      if (holder.has_value() && *holder != w.id) {
        return base::Fail(std::string(kind.record_name) + " with " +
                          std::string(kind.conflict_what) + " " + w.second_key + " already exists");
      }
    }

    RETURN_IF_ERROR(WrapStatus(kind.save, b.primary->Put(w.id, w.value)));
    RETURN_IF_ERROR(WrapStatus(kind.save_node_index, b.node_index->Put(w.node_id, w.id)));
    if (b.second_index != nullptr) {
      RETURN_IF_ERROR(WrapStatus(kind.save_second, b.second_index->Put(w.second_key, w.id)));
    }
    return base::Ok();
  });
}

base::Result<std::string> GetCompanionByNode(DB& db, const base::ContextPtr& ctx,
                                             const CompanionKind& kind, std::string_view node_id) {
  std::optional<std::string> raw;
  RETURN_IF_ERROR(db.View(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * primary,
                     RequireBucket(tx, kind.primary, kind.read_bucket_missing));
    ASSIGN_OR_RETURN(engine::Bucket * node_index,
                     RequireIndex(tx, kind.node_index, kind.indexes_missing));
    ASSIGN_OR_RETURN(std::optional<std::string> id, GetCopy(*node_index, node_id));
    if (!id.has_value()) return base::Ok();
    ASSIGN_OR_RETURN(raw, GetCopy(*primary, *id));
    return base::Ok();
  }));
  if (!raw.has_value()) return base::Fail(repository::ErrNotFound);
  return std::move(*raw);
}

base::Status DeleteCompanionByNode(DB& db, const base::ContextPtr& ctx, const CompanionKind& kind,
                                   std::string_view node_id, const ReadStored& read_stored) {
  if (node_id.empty()) return base::Fail("node_id is required");
  return db.Update(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Buckets b, WriteBuckets(tx, kind));
    ASSIGN_OR_RETURN(std::optional<std::string> id, GetCopy(*b.node_index, node_id));
    if (!id.has_value()) return base::Ok();
    if (b.second_index != nullptr) {
      ASSIGN_OR_RETURN(std::optional<std::string> raw, GetCopy(*b.primary, *id));
      if (raw.has_value()) {
        ASSIGN_OR_RETURN(StoredCompanion old, read_stored(*raw));
        if (!old.second_key.empty()) {
          RETURN_IF_ERROR(
              WrapStatus(kind.delete_second, DeleteIfNames(*b.second_index, old.second_key, *id)));
        }
      }
    }
    RETURN_IF_ERROR(WrapStatus(kind.delete_node_index, b.node_index->Delete(node_id)));
    return WrapStatus(kind.delete_record, b.primary->Delete(*id));
  });
}

}  // namespace kvstore
