// The live import: takes into the store what the host runs today. Every tunnel unit the agent
// reports becomes, or refreshes, a stored node with its service, route, runtime state and monitor
// policy; every live DNAT rule whose destination lies in one of those tunnels' subnets becomes,
// or refreshes, a stored port forward (matched by its external address, port and protocol,
// ignoring case). Everything is an upsert by id with the version raised by one, so running it
// again refreshes the same records. The agent is asked first; then the whole import, audit
// entry included, is written in one store transaction: a failure writes nothing. Safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "base/time.h"
#include "storage/repository/store.h"
#include "usecase/port/change_notices.h"
#include "usecase/port/host.h"

namespace usecase::system {

// What one import did: records that were new, records that existed and were refreshed, and
// live rules whose destination lies in no live node's subnet.
struct ImportResult {
  std::int64_t imported_nodes = 0;
  std::int64_t updated_nodes = 0;
  std::int64_t imported_nat_rules = 0;
  std::int64_t updated_nat_rules = 0;
  std::int64_t skipped_nat_rules = 0;

  static const base::json::Fields<ImportResult>& JsonFields();
};

class ImportService {
 public:
  // `nodes` and `nat` may be null: the import then fails with "agent is not configured".
  // `notices` (may be null) hears of every import stored: a snapshot is due.
  ImportService(std::shared_ptr<repository::Store> store,
                std::shared_ptr<usecase::port::NodeHost> nodes,
                std::shared_ptr<usecase::port::NATHost> nat,
                std::shared_ptr<const base::Clock> clock,
                std::shared_ptr<usecase::port::ChangeNotices> notices = nullptr);

  // Errors: "agent is not configured"; the agent's error for its node list (request id
  // "system-import-live-nodes") or rule list ("system-import-live-nat"), before anything is
  // written; a store error, such as a unit name, subnet or binding that another stored record
  // holds. On any error the store is left as it was.
  base::Result<ImportResult> ImportLive(const base::ContextPtr& ctx) const;

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<usecase::port::NodeHost> nodes_;
  std::shared_ptr<usecase::port::NATHost> nat_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<usecase::port::ChangeNotices> notices_;
};

}  // namespace usecase::system
