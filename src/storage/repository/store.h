// The store as the use cases see it: every command and every query runs in one store
// transaction, and reaches the records through the repositories of that transaction. What a
// command writes in Update() is committed all together when its function returns Ok, and not
// at all otherwise; View() sees one consistent snapshot. Typical use:
//   store->Update(ctx, [&](repository::Tx& tx) -> base::Status {
//     ASSIGN_OR_RETURN(domain::Node node, tx.Nodes().Get(ctx, id));
//     ...
//     RETURN_IF_ERROR(tx.Nodes().Save(ctx, node));
//     return tx.Jobs().Save(ctx, job);
//   });
// Both fail with the context's error, starting nothing, when the context has already ended;
// the context is not looked at again while the function runs. A repository write that fails
// inside a transaction may have changed part of it: the function must then return an error, so
// that the whole transaction is discarded. Writes inside View() fail. Do not start a
// transaction inside another one on the same thread. Safe for concurrent use: readers run side
// by side, writers one at a time.
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/result.h"
#include "storage/repository/api_token_repository.h"
#include "storage/repository/audit_log_repository.h"
#include "storage/repository/config_history_repository.h"
#include "storage/repository/job_repository.h"
#include "storage/repository/nat_rule_repository.h"
#include "storage/repository/network_access_policy_repository.h"
#include "storage/repository/node_repositories.h"
#include "storage/repository/pending_change_repository.h"
#include "storage/repository/system_event_repository.h"
#include "storage/repository/traffic_history_repository.h"

namespace repository {

// The repositories of one store transaction; valid only while the transaction runs.
class Tx {
 public:
  virtual ~Tx() = default;
  virtual NodeRepository& Nodes() = 0;
  virtual ::repository::NodeAggregates& NodeAggregates() = 0;
  virtual NATRuleRepository& NATRules() = 0;
  virtual NetworkAccessPolicyRepository& NetworkAccessPolicies() = 0;
  virtual JobRepository& Jobs() = 0;
  virtual AuditLogRepository& AuditLogs() = 0;
  virtual SystemEventRepository& SystemEvents() = 0;
  virtual PendingChangeRepository& PendingChanges() = 0;
  virtual APITokenRepository& APITokens() = 0;
  virtual TrafficHistoryRepository& TrafficHistory() = 0;
  virtual ConfigHistoryRepository& ConfigHistory() = 0;
  // Names the state of the store the transaction sees: two read transactions with the same
  // number see the same records, and every committed write gives a higher one.
  virtual std::uint64_t Version() const = 0;
};

class Store {
 public:
  using TxFn = std::function<base::Status(Tx&)>;
  virtual ~Store() = default;
  // A read transaction: one consistent snapshot.
  virtual base::Status View(const base::ContextPtr& ctx, const TxFn& fn) = 0;
  // A write transaction: committed when `fn` returns Ok, discarded (and `fn`'s error returned
  // unchanged) otherwise.
  virtual base::Status Update(const base::ContextPtr& ctx, const TxFn& fn) = 0;
};

}  // namespace repository
