/*
 * Saves, finds, scans and deletes the companion record of a node for any kind, taking bucket names
 * and error words from CompanionKind. Records stay raw text here; where the node id or second key
 * of a stored one is needed, the caller's read_stored extracts it. Lookup, scan and delete all go
 * from node id through the node index to the record, so they do not reach a record that the index
 * does not name. SaveCompanion clears the entries of the records it displaces before it checks the
 * unique key and writes.
 */
#include "storage/kvstore/node_companion.h"

#include <unordered_map>

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/repository/errors.h"

namespace kvstore {
namespace {

// A std::string_view cannot be joined to a std::string with + in C++17 or C++20, so the text
// builders convert first.
std::string str(std::string_view s) { return std::string(s); }

// "<verb> <owner> <second word> index", "<verb> <owner> node index".
std::string secondIndexText(std::string_view verb, const CompanionKind& k) {
  return str(verb) + " " + str(k.index_owner) + " " + str(k.second_word) + " index";
}
std::string nodeIndexText(std::string_view verb, const CompanionKind& k) {
  return str(verb) + " " + str(k.index_owner) + " node index";
}

struct Buckets {
  engine::Bucket* primary = nullptr;
  engine::Bucket* node_index = nullptr;
  engine::Bucket* second_index = nullptr;  // nullptr when the kind has none
};

// Fetches every bucket the kind needs before its callers change anything. The second index is
// required only when the kind names one; otherwise its pointer stays null, and callers test for
// that.
base::Result<Buckets> writeBuckets(engine::Tx& tx, const CompanionKind& kind) {
  Buckets b;
  const std::string indexes_missing = str(kind.record) + " indexes missing";
  ASSIGN_OR_RETURN(b.primary,
                   RequireBucket(tx, kind.primary, str(kind.record) + " buckets missing"));
  ASSIGN_OR_RETURN(b.node_index, RequireIndex(tx, kind.node_index, indexes_missing));
  if (!kind.second_index.empty()) {
    ASSIGN_OR_RETURN(b.second_index, RequireIndex(tx, kind.second_index, indexes_missing));
  }
  return b;
}

}  // namespace

std::string DecodeText(const CompanionKind& kind) { return "decode " + str(kind.record); }

base::Status SaveCompanion(const TxScope& scope, const base::ContextPtr& ctx,
                           const CompanionKind& kind, const CompanionWrite& w,
                           const ReadStored& read_stored) {
  return scope.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Buckets b, writeBuckets(tx, kind));

    ASSIGN_OR_RETURN(std::optional<std::string> previous_id, GetCopy(*b.node_index, w.node_id));
    if (previous_id.has_value()) {
      // The index may name a record that is no longer there. Then there is no second key to
      // derive, and the save goes on.
      ASSIGN_OR_RETURN(std::optional<std::string> previous, GetCopy(*b.primary, *previous_id));
      if (previous.has_value() && b.second_index != nullptr) {
        ASSIGN_OR_RETURN(StoredCompanion old, read_stored(*previous));
        // Dropped even when the key stays the same: the entry is written again below, and a
        // replaced record under another id must not block its successor's key.
        if (!old.second_key.empty()) {
          RETURN_IF_ERROR(WrapStatus(secondIndexText("delete previous", kind),
                                     DeleteIfNames(*b.second_index, old.second_key, *previous_id)));
        }
      }
      // With the same id the Put below overwrites the record. With another id the old record must
      // go: if node n1 has r1 and r2 is saved for it, r1 is deleted here and n1 later points to
      // r2.
      if (*previous_id != w.id) {
        RETURN_IF_ERROR(
            WrapStatus("delete previous " + str(kind.record), b.primary->Delete(*previous_id)));
      }
    }

    // When the ids are equal, the block above has already dealt with the stored record. Otherwise
    // the new id may be in use elsewhere: with n1 -> r1 and n2 -> r2, saving r2 for n1 deletes r1
    // above, drops n2 -> r2 here and then writes n1 -> r2, leaving n2 without a record.
    if (!previous_id.has_value() || *previous_id != w.id) {
      ASSIGN_OR_RETURN(std::optional<std::string> moving, GetCopy(*b.primary, w.id));
      if (moving.has_value()) {
        ASSIGN_OR_RETURN(StoredCompanion old, read_stored(*moving));
        // If the node id is the same, the entry is simply overwritten below.
        if (old.node_id != w.node_id && !old.node_id.empty()) {
          RETURN_IF_ERROR(WrapStatus(nodeIndexText("delete previous", kind),
                                     DeleteIfNames(*b.node_index, old.node_id, w.id)));
        }
        if (b.second_index != nullptr && !old.second_key.empty()) {
          RETURN_IF_ERROR(WrapStatus(secondIndexText("delete previous", kind),
                                     DeleteIfNames(*b.second_index, old.second_key, w.id)));
        }
      }
    }

    // Must run after the clean-up, so that a record just replaced no longer counts as holder. If
    // r1 of this node held the key, r2 can take it over; if a record of another node holds it, the
    // save fails.
    if (b.second_index != nullptr && kind.unique_second) {
      ASSIGN_OR_RETURN(std::optional<std::string> holder, GetCopy(*b.second_index, w.second_key));
      if (holder.has_value() && *holder != w.id) {
        return base::Fail(str(kind.record) + " with " + str(kind.second_word) + " " + w.second_key +
                          " already exists");
      }
    }

    RETURN_IF_ERROR(WrapStatus("save " + str(kind.record), b.primary->Put(w.id, w.value)));
    RETURN_IF_ERROR(WrapStatus(nodeIndexText("save", kind), b.node_index->Put(w.node_id, w.id)));
    // For a kind without unique keys this overwrites the entry of another record with the same
    // key. That is why drops check the name: once r2 has taken the key from r1, deleting r1 must
    // leave the entry alone.
    if (b.second_index != nullptr) {
      RETURN_IF_ERROR(
          WrapStatus(secondIndexText("save", kind), b.second_index->Put(w.second_key, w.id)));
    }
    return base::Ok();
  });
}

base::Result<std::string> GetCompanionByNode(const TxScope& scope, const base::ContextPtr& ctx,
                                             const CompanionKind& kind, std::string_view node_id) {
  std::optional<std::string> raw;
  RETURN_IF_ERROR(scope.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * primary,
                     RequireBucket(tx, kind.primary, str(kind.primary) + " bucket missing"));
    ASSIGN_OR_RETURN(engine::Bucket * node_index,
                     RequireIndex(tx, kind.node_index, str(kind.record) + " indexes missing"));
    ASSIGN_OR_RETURN(std::optional<std::string> id, GetCopy(*node_index, node_id));
    // Leaves raw empty, as does an entry whose record is missing; both end as ErrNotFound below.
    if (!id.has_value()) return base::Ok();
    ASSIGN_OR_RETURN(raw, GetCopy(*primary, *id));
    return base::Ok();
  }));
  if (!raw.has_value()) return base::Fail(repository::ErrNotFound);
  return std::move(*raw);
}

base::Status ScanCompanionsByNode(const TxScope& scope, const base::ContextPtr& ctx,
                                  const CompanionKind& kind, const EachCompanion& each) {
  return scope.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * primary,
                     RequireBucket(tx, kind.primary, str(kind.primary) + " bucket missing"));
    ASSIGN_OR_RETURN(engine::Bucket * node_index,
                     RequireIndex(tx, kind.node_index, str(kind.record) + " indexes missing"));
    // Record id -> raw record; the views stay valid, as nothing changes during a read.
    std::unordered_map<std::string_view, std::string_view> records;
    engine::Cursor c = primary->NewCursor();
    for (c.First(); c.Valid(); c.Next()) {
      if (!c.IsBucket()) records.emplace(c.key(), c.value());
    }
    // The loop also stops when the cursor fails, so without this check a partly filled map would
    // pass for the whole bucket.
    RETURN_IF_ERROR(c.status());
    engine::Cursor i = node_index->NewCursor();
    for (i.First(); i.Valid(); i.Next()) {
      if (i.IsBucket() || i.key().empty()) continue;
      auto found = records.find(i.value());
      // An entry whose record is missing is skipped rather than reported as an error, which agrees
      // with the ErrNotFound that GetCompanionByNode gives for it.
      if (found != records.end()) RETURN_IF_ERROR(each(i.key(), found->second));
    }
    return i.status();
  });
}

base::Status DeleteCompanionByNode(const TxScope& scope, const base::ContextPtr& ctx,
                                   const CompanionKind& kind, std::string_view node_id,
                                   const ReadStored& read_stored) {
  if (node_id.empty()) return base::Fail("node_id is required");
  return scope.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Buckets b, writeBuckets(tx, kind));
    ASSIGN_OR_RETURN(std::optional<std::string> id, GetCopy(*b.node_index, node_id));
    if (!id.has_value()) return base::Ok();
    // The record is read only to learn its second key. One that read_stored cannot read therefore
    // blocks the delete for kinds with a second index, but not for the others.
    if (b.second_index != nullptr) {
      ASSIGN_OR_RETURN(std::optional<std::string> raw, GetCopy(*b.primary, *id));
      if (raw.has_value()) {
        ASSIGN_OR_RETURN(StoredCompanion old, read_stored(*raw));
        if (!old.second_key.empty()) {
          RETURN_IF_ERROR(WrapStatus(secondIndexText("delete", kind),
                                     DeleteIfNames(*b.second_index, old.second_key, *id)));
        }
      }
    }
    // Needs no check of the name, as the entry was read under this same key earlier in the
    // transaction. The id was copied then, so it can still be used to delete the record below.
    RETURN_IF_ERROR(WrapStatus(nodeIndexText("delete", kind), b.node_index->Delete(node_id)));
    return WrapStatus("delete " + str(kind.record), b.primary->Delete(*id));
  });
}

}  // namespace kvstore
