// What the history shows: its entries, the document of one entry, and the line diff of an
// entry against another or against the configuration now (document_diff.h). Each call reads in
// one read transaction. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/config_history.h"
#include "storage/repository/store.h"

namespace usecase::history {

// The configuration as it is now, as `against` names it.
inline constexpr std::string_view kCurrent = "current";

struct HistoryDocument {
  domain::ConfigHistoryEntry entry;
  std::string text;  // the document, hashed as the entry says
};

struct HistoryDiff {
  std::string id;
  std::string against;
  std::string from_hash;
  std::string to_hash;
  std::int64_t changed_sections = 0;
  std::string diff;
  static const base::json::Fields<HistoryDiff>& JsonFields();
};

class HistoryQuery {
 public:
  // `installation_id` dates the document of "current" as the recorder dates its entries.
  HistoryQuery(std::shared_ptr<repository::Store> store, std::shared_ptr<const base::Clock> clock,
               std::string installation_id);

  // Newest first.
  base::Result<std::vector<domain::ConfigHistoryEntry>> List(const base::ContextPtr& ctx) const;
  // ErrNotFound when there is no such entry.
  base::Result<HistoryDocument> Get(const base::ContextPtr& ctx, std::string_view id) const;
  // From entry `id` to `against`: another entry's id, or "current" (also when empty).
  // ErrNotFound for an entry that is not kept.
  base::Result<HistoryDiff> Diff(const base::ContextPtr& ctx, std::string_view id,
                                 std::string_view against) const;

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<const base::Clock> clock_;
  const std::string installation_id_;
};

}  // namespace usecase::history
