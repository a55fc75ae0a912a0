// The history recorder: keeps the last kHistoryLimit forms of the desired configuration, one
// per change, each taken when a change asks for a snapshot (the moment the snapshot publisher
// is asked to publish), in the store's own history bucket (storage/repository/
// config_history_repository.h). An entry is the document an export would answer at that moment,
// its hash, and the audit action of the change; a state equal to the newest entry's adds none.
//
// Entries are taken on one worker thread, so that a change never waits for one: requests that
// arrive while an entry is being taken fold into one more entry (with the newest reason), which
// reads the store when it starts. Changes made at the same moment may therefore share an entry;
// the newest state is always kept. A failure is logged at WARN ("history entry failed", with
// `reason` and `err`) and not retried; the next change takes the whole state again.
//
// RecordAsync is safe to call from any thread and never blocks on the store.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/latest_worker.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/config_history.h"
#include "storage/repository/store.h"

namespace usecase::history {

inline constexpr std::size_t kHistoryLimit = 100;

// The audit action a snapshot reason stands for: the reason itself, but for the policy's
// update, whose audit action is "network.access.update".
std::string AuditActionOf(std::string_view reason);

class HistoryRecorder {
 public:
  // `installation_id` goes into the documents as into the snapshots. The worker starts here.
  HistoryRecorder(std::shared_ptr<repository::Store> store,
                  std::shared_ptr<const base::Clock> clock, std::string installation_id,
                  std::shared_ptr<const base::Logger> logger, std::size_t limit = kHistoryLimit);
  // Stops the worker at once (as Stop with an ended context).
  ~HistoryRecorder();
  HistoryRecorder(const HistoryRecorder&) = delete;
  HistoryRecorder& operator=(const HistoryRecorder&) = delete;

  // Asks for an entry with `reason` (trimmed; empty becomes "unspecified") and returns at once.
  // Nothing once the recorder is stopping.
  void RecordAsync(const std::string& reason);

  // Lets a pending entry be taken until `ctx` ends, then ends the worker; later requests are
  // dropped.
  void Stop(const base::ContextPtr& ctx);

  // One entry on the caller's thread: reads the configuration in a read transaction and appends
  // it in a write transaction (a change committed in between takes the next entry, since it
  // asks for one); nullopt when it equals the newest entry's. Errors: the store's, and an entry
  // that another recorder of the same store appended meanwhile.
  base::Result<std::optional<domain::ConfigHistoryEntry>> Record(const base::ContextPtr& ctx,
                                                                 const std::string& reason) const;

 private:
  const std::shared_ptr<repository::Store> store_;
  const std::shared_ptr<const base::Clock> clock_;
  const std::string installation_id_;
  const std::shared_ptr<const base::Logger> logger_;
  const std::size_t limit_;
  base::LatestWorker worker_;  // last: it runs Record, which uses the members above
};

}  // namespace usecase::history
