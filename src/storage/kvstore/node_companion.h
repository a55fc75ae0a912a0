// The shared machinery of the four node companion repositories (service, route, runtime state,
// monitor policy): a node has at most one record of each kind, found through a node index
// (node id -> record id), and some kinds keep a second index (second key -> record id) that may
// demand unique keys. Each kind supplies its buckets and error texts and a way to read the node
// id and second key out of a stored record.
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

#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "storage/kvstore/db.h"

namespace kvstore {

struct CompanionKind {
  std::string_view primary;       // record bucket
  std::string_view node_index;    // inside "idx"
  std::string_view second_index;  // inside "idx"; empty when the kind has none
  bool unique_second = false;
  std::string_view conflict_what;  // "unit" in "node service with unit <key> already exists"

  // Error texts; the ones that wrap a cause get ": <cause>" appended.
  std::string_view read_bucket_missing;
  std::string_view buckets_missing;
  std::string_view indexes_missing;
  std::string_view decode;
  std::string_view decode_existing;
  std::string_view delete_previous_second;
  std::string_view delete_previous_node_index;
  std::string_view delete_previous;
  std::string_view save;
  std::string_view save_node_index;
  std::string_view save_second;
  std::string_view delete_second;
  std::string_view delete_node_index;
  std::string_view delete_record;
  std::string_view record_name;  // "node service", as in "node service with unit ..."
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

base::Status SaveCompanion(DB& db, const base::ContextPtr& ctx, const CompanionKind& kind,
                           const CompanionWrite& write, const ReadStored& read_stored);

// The raw record of the node, or ErrNotFound.
base::Result<std::string> GetCompanionByNode(DB& db, const base::ContextPtr& ctx,
                                             const CompanionKind& kind, std::string_view node_id);

// Drops the node's record with its index entries; nothing stored is no error. An empty node id
// fails with "node_id is required".
base::Status DeleteCompanionByNode(DB& db, const base::ContextPtr& ctx, const CompanionKind& kind,
                                   std::string_view node_id, const ReadStored& read_stored);

// ReadStored for a record type; `second` gives its second key (nullptr: the kind has none).
template <class T>
ReadStored ReadStoredAs(std::string_view decode_what,
                        std::function<std::string(const T&)> second = nullptr) {
  return [decode_what, second](std::string_view raw) -> base::Result<StoredCompanion> {
    T record{};
    if (auto st = base::json::DecodeInto(raw, record, base::json::Mode::kLenient); !st) {
      return base::Fail(base::Wrap(std::string(decode_what), st.error()));
    }
    return StoredCompanion{record.NodeID, second ? second(record) : std::string()};
  };
}

}  // namespace kvstore
