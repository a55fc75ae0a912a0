// The shared machinery of the four node companion repositories (service, route, runtime state,
// monitor policy): a node has at most one record of each kind, found through a node index
// (node id -> record id), and some kinds keep a second index (second key -> record id) that may
// demand unique keys. Each kind supplies its buckets, the words its error texts are made of,
// and a way to read the node id and second key out of a stored record.
//
// Save, in one write transaction:
//   1. The node's previous record (via the node index) is replaced: its second-index entry is
//      dropped, and the record itself when its id differs from the new one.
//   2. A record already stored under the new id for another node moves to the new node: its old
//      node-index and second-index entries are dropped, so that no index keeps pointing at it.
//   3. A unique second key that another record holds fails the save; nothing is changed.
//   4. The record, its node-index entry and its second-index entry are written.
// Index entries are only ever dropped while they still name the record being replaced.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/tx_scope.h"

namespace kvstore {

// Every node's companion record of one kind, keyed by node id.
template <class T>
using RecordsByNode = std::unordered_map<std::string, T>;

struct CompanionKind {
  std::string_view primary;       // record bucket
  std::string_view node_index;    // inside "idx"
  std::string_view second_index;  // inside "idx"; empty when the kind has none
  bool unique_second = false;
  // The words every error text of the kind is made of: the record ("node runtime state"), the
  // owner named in index texts ("runtime") and the second key ("status"), as in "decode node
  // runtime state", "save runtime status index", "node route with subnet <key> already exists".
  std::string_view record;
  std::string_view index_owner;
  std::string_view second_word;
};

// What the machinery needs of a stored record.
struct StoredCompanion {
  std::string node_id;
  std::string second_key;  // empty: no second-index entry
};
using ReadStored = std::function<base::Result<StoredCompanion>(std::string_view raw)>;

struct CompanionWrite {
  std::string id;
  std::string node_id;
  std::string second_key;  // ignored for kinds without a second index
  std::string value;       // the record's JSON
};

base::Status SaveCompanion(const TxScope& scope, const base::ContextPtr& ctx,
                           const CompanionKind& kind, const CompanionWrite& write,
                           const ReadStored& read_stored);

// "decode <record>": the prefix of a stored record's decoding error.
std::string DecodeText(const CompanionKind& kind);

// The raw record of the node, or ErrNotFound.
base::Result<std::string> GetCompanionByNode(const TxScope& scope, const base::ContextPtr& ctx,
                                             const CompanionKind& kind, std::string_view node_id);

// Calls `each` with (node id, raw record) for every record that GetCompanionByNode finds, in
// ascending node id order, inside one read: one pass over the records and one over the node
// index. The views live only during the call. The first error `each` returns ends the scan.
using EachCompanion = std::function<base::Status(std::string_view node_id, std::string_view raw)>;
base::Status ScanCompanionsByNode(const TxScope& scope, const base::ContextPtr& ctx,
                                  const CompanionKind& kind, const EachCompanion& each);

// Every node's record of the kind, decoded; the first record that does not decode fails it all.
template <class T>
base::Result<RecordsByNode<T>> ListCompanionsByNode(const TxScope& scope,
                                                                const base::ContextPtr& ctx,
                                                                const CompanionKind& kind) {
  RecordsByNode<T> out;
  const std::string what = DecodeText(kind);
  RETURN_IF_ERROR(ScanCompanionsByNode(
      scope, ctx, kind, [&](std::string_view node_id, std::string_view raw) -> base::Status {
        ASSIGN_OR_RETURN(T record, DecodeRecord<T>(raw, what));
        out.insert_or_assign(std::string(node_id), std::move(record));
        return base::Ok();
      }));
  return out;
}

// Drops the node's record with its index entries; nothing stored is no error. An empty node id
// fails with "node_id is required".
base::Status DeleteCompanionByNode(const TxScope& scope, const base::ContextPtr& ctx,
                                   const CompanionKind& kind, std::string_view node_id,
                                   const ReadStored& read_stored);

// ReadStored for a record type; `second` gives its second key (nullptr: the kind has none).
template <class T>
ReadStored ReadStoredAs(const CompanionKind& kind,
                        std::function<std::string(const T&)> second = nullptr) {
  std::string what = "decode existing " + std::string(kind.record);
  return [what, second](std::string_view raw) -> base::Result<StoredCompanion> {
    T record{};
    if (auto st = base::json::DecodeInto(raw, record, base::json::Mode::kLenient); !st) {
      return base::Fail(base::Wrap(what, st.error()));
    }
    return StoredCompanion{record.NodeID, second ? second(record) : std::string()};
  };
}

}  // namespace kvstore
