// One kept form of the desired configuration (usecase/history): when it was taken, the hash of
// its document, and the change that caused it. The records themselves are kept apart from the
// entry (repository/config_history_repository.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/json_codec.h"
#include "base/time.h"

namespace domain {

struct ConfigHistoryEntry {
  std::string ID;  // "hist_" + the time in nanoseconds, 19 digits at least: key order is time order
  base::Time CreatedAt;
  std::string Hash;            // SHA-256 of the entry's document, lower-case hex
  std::string Action;          // the audit action of the change that caused it
  std::string Reason;          // the snapshot reason, as the document's meta holds it
  std::string InstallationID;  // as the document holds it
  std::string Revision;        // "snapshot_<ns>", as the document holds it
  std::int64_t Changes = 0;    // records that differ from the entry before (all of them, first)

  static const base::json::Fields<ConfigHistoryEntry>& JsonFields();
};

}  // namespace domain
