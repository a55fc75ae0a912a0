#include "usecase/history/recorder.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "usecase/history/state.h"
#include "usecase/port/backend.h"
#include "usecase/recovery/document.h"
#include "usecase/system/snapshot.h"

namespace usecase::history {
namespace {

constexpr std::string_view kIDPrefix = "hist_";

// "hist_" + nanoseconds, at least 19 digits, so that key order stays time order.
std::string entryID(std::int64_t nanos) {
  std::string digits = std::to_string(nanos);
  if (digits.size() < 19) digits.insert(0, 19 - digits.size(), '0');
  return std::string(kIDPrefix) + digits;
}

std::int64_t nanosOf(std::string_view id) {
  std::int64_t n = 0;
  for (char c : id.substr(std::min(id.size(), kIDPrefix.size()))) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::string AuditActionOf(std::string_view reason) {
  if (reason == port::snapshot_reason::kAccessPolicyUpdate) return "network.access.update";
  return std::string(reason);
}

HistoryRecorder::HistoryRecorder(std::shared_ptr<repository::Store> store,
                                 std::shared_ptr<const base::Clock> clock,
                                 std::string installation_id,
                                 std::shared_ptr<const base::Logger> logger, std::size_t limit)
    : store_(std::move(store)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()),
      installation_id_(base::TrimSpaceCopy(installation_id)),
      logger_(logger ? std::move(logger) : std::make_shared<base::Logger>()),
      limit_(limit),
      worker_([this](const base::ContextPtr& life, const std::string& reason) {
        if (auto entry = Record(life, reason); !entry) {
          logger_->Warn("history entry failed",
                        {{"reason", reason}, {"err", entry.error().Text()}});
        }
      }) {}

HistoryRecorder::~HistoryRecorder() = default;

void HistoryRecorder::RecordAsync(const std::string& reason) { worker_.Ask(reason); }

void HistoryRecorder::Stop(const base::ContextPtr& ctx) { worker_.Stop(ctx); }

base::Result<std::optional<domain::ConfigHistoryEntry>> HistoryRecorder::Record(
    const base::ContextPtr& ctx, const std::string& reason) const {
  // The configuration is read and encoded in a read transaction, so that the write that keeps
  // it holds the store's writer only as long as comparing it with the newest entry takes.
  domain::ConfigHistoryEntry entry;
  repository::HistoryState state;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(auto entries, tx.ConfigHistory().List(ctx));
    // Ids follow each other even when the clock does not move on between two entries.
    std::int64_t nanos = clock_->Now().UnixNano();
    if (!entries.empty()) nanos = std::max(nanos, nanosOf(entries.front().ID) + 1);
    const base::Time at = base::Time::FromUnixNano(nanos);
    ASSIGN_OR_RETURN(recovery::ConfigDocument doc,
                     recovery::ReadConfiguration(ctx, tx, installation_id_, at, reason));
    entry.ID = entryID(nanos);
    entry.CreatedAt = at;
    entry.Hash = system::snapshotHash(recovery::EncodeDocument(doc));
    entry.Action = AuditActionOf(reason);
    entry.Reason = reason;
    entry.InstallationID = doc.installation_id;
    entry.Revision = doc.revision;
    state = StateOf(doc);
    return base::Ok();
  }));
  std::optional<domain::ConfigHistoryEntry> added;
  RETURN_IF_ERROR(store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(added, tx.ConfigHistory().Append(ctx, entry, state, limit_));
    return base::Ok();
  }));
  return added;
}

}  // namespace usecase::history
