// The configuration history in the top-level bucket "config_history", which its first entry
// creates (a store without it reads as an empty history). Inside it:
//   "entries": entry id -> entry JSON;
//   "head":    record key -> record: the newest entry's state, whole;
//   "undo":    entry id + NUL + record key -> "+" and the record, or "-" when the entry's state
//              has no such record: for each record in which an entry's state differs from the
//              state of the entry after it.
// An older entry's state is the head with the undo records of every entry from the newest one's
// predecessor down to that entry applied in turn. Removing the oldest entry drops its undo
// records and nothing else, since no other state is rebuilt through them.
#pragma once

#include <string_view>

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/config_history_repository.h"

namespace kvstore {

inline constexpr std::string_view kConfigHistoryBucket = "config_history";

class ConfigHistoryRepository final : public repository::ConfigHistoryRepository {
 public:
  explicit ConfigHistoryRepository(TxScope scope) : scope_(scope) {}

  base::Result<std::vector<domain::ConfigHistoryEntry>> List(const base::ContextPtr& ctx) override;
  base::Result<domain::ConfigHistoryEntry> Get(const base::ContextPtr& ctx,
                                               std::string_view id) override;
  base::Result<repository::HistoryState> State(const base::ContextPtr& ctx,
                                               std::string_view id) override;
  base::Result<std::optional<domain::ConfigHistoryEntry>> Append(
      const base::ContextPtr& ctx, domain::ConfigHistoryEntry entry,
      const repository::HistoryState& state, std::size_t limit) override;

 private:
  TxScope scope_;
};

}  // namespace kvstore
