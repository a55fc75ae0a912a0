// The history of the desired configuration: a bounded list of entries, oldest first in key
// order, each with the state of the configuration it was taken of. A state is a set of encoded
// records under keys the caller chooses (a node, a port forward, the policy); the store keeps the
// newest state whole and, for each older entry, only the records that differ from the entry
// after it, so its size grows with what changed, not with the number of entries. Calls work
// inside the caller's store transaction (store.h), or standalone in one transaction each. A
// store that never had an entry reads as an empty history.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/config_history.h"

namespace repository {

// Record key -> encoded record, in ascending byte order of the keys.
using HistoryState = std::map<std::string, std::string, std::less<>>;

class ConfigHistoryRepository {
 public:
  virtual ~ConfigHistoryRepository() = default;
  // Every entry, newest first.
  virtual base::Result<std::vector<domain::ConfigHistoryEntry>> List(
      const base::ContextPtr& ctx) = 0;
  // ErrNotFound when there is no such entry.
  virtual base::Result<domain::ConfigHistoryEntry> Get(const base::ContextPtr& ctx,
                                                       std::string_view id) = 0;
  // The state entry `id` was taken of; ErrNotFound when there is no such entry.
  virtual base::Result<HistoryState> State(const base::ContextPtr& ctx, std::string_view id) = 0;
  // Adds `entry` with `state` as the newest entry, its Changes set to the number of records that
  // differ from the newest entry's state (every record of a first entry), and removes the oldest
  // entries beyond `limit` (at least 1). Writes nothing and gives nullopt when `state` equals
  // the newest entry's. Fails, writing nothing, when the entry's id does not sort after the
  // newest entry's id.
  virtual base::Result<std::optional<domain::ConfigHistoryEntry>> Append(
      const base::ContextPtr& ctx, domain::ConfigHistoryEntry entry, const HistoryState& state,
      std::size_t limit) = 0;
};

}  // namespace repository
