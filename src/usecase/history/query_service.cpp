#include "usecase/history/query_service.h"

#include <utility>

#include "base/strings.h"
#include "usecase/history/document_diff.h"
#include "usecase/history/state.h"
#include "usecase/recovery/document.h"
#include "usecase/system/snapshot.h"

namespace usecase::history {
namespace {

using base::json::F;

base::Result<HistoryDocument> entryDocument(const base::ContextPtr& ctx, repository::Tx& tx,
                                            std::string_view id) {
  HistoryDocument out;
  ASSIGN_OR_RETURN(out.entry, tx.ConfigHistory().Get(ctx, id));
  ASSIGN_OR_RETURN(repository::HistoryState state, tx.ConfigHistory().State(ctx, id));
  ASSIGN_OR_RETURN(out.text, DocumentText(out.entry, state));
  return out;
}

}  // namespace

const base::json::Fields<HistoryDiff>& HistoryDiff::JsonFields() {
  static const base::json::Fields<HistoryDiff> f = {
      F("id", &HistoryDiff::id),
      F("against", &HistoryDiff::against),
      F("from_hash", &HistoryDiff::from_hash),
      F("to_hash", &HistoryDiff::to_hash),
      F("changed_sections", &HistoryDiff::changed_sections),
      F("diff", &HistoryDiff::diff),
  };
  return f;
}

HistoryQuery::HistoryQuery(std::shared_ptr<repository::Store> store,
                           std::shared_ptr<const base::Clock> clock, std::string installation_id)
    : store_(std::move(store)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()),
      installation_id_(base::TrimSpaceCopy(installation_id)) {}

base::Result<std::vector<domain::ConfigHistoryEntry>> HistoryQuery::List(
    const base::ContextPtr& ctx) const {
  std::vector<domain::ConfigHistoryEntry> entries;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(entries, tx.ConfigHistory().List(ctx));
    return base::Ok();
  }));
  return entries;
}

base::Result<HistoryDocument> HistoryQuery::Get(const base::ContextPtr& ctx,
                                                std::string_view id) const {
  HistoryDocument out;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(out, entryDocument(ctx, tx, id));
    return base::Ok();
  }));
  return out;
}

base::Result<HistoryDiff> HistoryQuery::Diff(const base::ContextPtr& ctx, std::string_view id,
                                             std::string_view against) const {
  if (against.empty()) against = kCurrent;
  HistoryDiff out;
  out.id = std::string(id);
  out.against = std::string(against);
  recovery::ConfigDocument from, to;
  const base::Time now = clock_->Now();
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(HistoryDocument entry, entryDocument(ctx, tx, id));
    out.from_hash = entry.entry.Hash;
    ASSIGN_OR_RETURN(from, recovery::ReadDocument(entry.text));
    if (against == kCurrent) {
      ASSIGN_OR_RETURN(to, recovery::ReadConfiguration(ctx, tx, installation_id_, now, kCurrent));
      out.to_hash = system::snapshotHash(recovery::EncodeDocument(to));
      return base::Ok();
    }
    ASSIGN_OR_RETURN(HistoryDocument other, entryDocument(ctx, tx, against));
    out.to_hash = other.entry.Hash;
    ASSIGN_OR_RETURN(to, recovery::ReadDocument(other.text));
    return base::Ok();
  }));
  DocumentDiff diff = DiffDocuments(from, out.id, to, out.against);
  out.changed_sections = diff.changed_sections;
  out.diff = std::move(diff.text);
  return out;
}

}  // namespace usecase::history
