#include "domain/config_history.h"

namespace domain {

const base::json::Fields<ConfigHistoryEntry>& ConfigHistoryEntry::JsonFields() {
  using base::json::F;
  using E = ConfigHistoryEntry;
  static const base::json::Fields<E> f = {
      F("id", &E::ID),
      F("created_at", &E::CreatedAt),
      F("hash", &E::Hash),
      F("action", &E::Action),
      F("reason", &E::Reason),
      F("installation_id", &E::InstallationID),
      F("revision", &E::Revision),
      F("changes", &E::Changes),
  };
  return f;
}

}  // namespace domain
