#include "storage/kvstore/store.h"

#include "storage/kvstore/api_token_repository.h"
#include "storage/kvstore/audit_log_repository.h"
#include "storage/kvstore/config_history_repository.h"
#include "storage/kvstore/job_repository.h"
#include "storage/kvstore/nat_rule_repository.h"
#include "storage/kvstore/network_access_policy_repository.h"
#include "storage/kvstore/node_aggregate_repository.h"
#include "storage/kvstore/node_repository.h"
#include "storage/kvstore/pending_change_repository.h"
#include "storage/kvstore/system_event_repository.h"
#include "storage/kvstore/traffic_history_repository.h"

namespace kvstore {
namespace {

// Every repository bound to one engine transaction; lives on the stack of View or Update.
class TxRepositories final : public repository::Tx {
 public:
  TxRepositories(engine::Tx& tx, const Retention& retention, const WriteGate* gate)
      : tx_(tx),
        nodes_(TxScope(tx, gate)),
        aggregates_(TxScope(tx, gate)),
        nat_rules_(TxScope(tx, gate)),
        policies_(TxScope(tx, gate)),
        jobs_(TxScope(tx, gate), retention.jobs),
        audit_logs_(TxScope(tx, gate), retention.audit_logs),
        events_(TxScope(tx, gate)),
        tokens_(TxScope(tx, gate)),
        pending_changes_(TxScope(tx, gate)),
        traffic_(TxScope(tx, gate)),
        history_(TxScope(tx, gate)) {}

  repository::NodeRepository& Nodes() override { return nodes_; }
  repository::NodeAggregates& NodeAggregates() override { return aggregates_; }
  repository::NATRuleRepository& NATRules() override { return nat_rules_; }
  repository::NetworkAccessPolicyRepository& NetworkAccessPolicies() override { return policies_; }
  repository::JobRepository& Jobs() override { return jobs_; }
  repository::AuditLogRepository& AuditLogs() override { return audit_logs_; }
  repository::SystemEventRepository& SystemEvents() override { return events_; }
  repository::PendingChangeRepository& PendingChanges() override { return pending_changes_; }
  repository::APITokenRepository& APITokens() override { return tokens_; }
  repository::TrafficHistoryRepository& TrafficHistory() override { return traffic_; }
  repository::ConfigHistoryRepository& ConfigHistory() override { return history_; }
  std::uint64_t Version() const override { return tx_.id(); }

 private:
  engine::Tx& tx_;
  NodeRepository nodes_;
  NodeAggregateRepository aggregates_;
  NATRuleRepository nat_rules_;
  NetworkAccessPolicyRepository policies_;
  JobRepository jobs_;
  AuditLogRepository audit_logs_;
  SystemEventRepository events_;
  APITokenRepository tokens_;
  PendingChangeRepository pending_changes_;
  TrafficHistoryRepository traffic_;
  ConfigHistoryRepository history_;
};

}  // namespace

base::Status Store::View(const base::ContextPtr& ctx, const TxFn& fn) {
  return db_.View(ctx, [&](engine::Tx& tx) {
    // No gate is needed: TxScope refuses a write in a read transaction before it would ask one.
    TxRepositories repositories(tx, retention_, nullptr);
    return fn(repositories);
  });
}

base::Status Store::Update(const base::ContextPtr& ctx, const TxFn& fn) {
  return db_.Update(ctx, [&](engine::Tx& tx) {
    // The address is passed even when gate_ holds no function; TxScope tests both the pointer and
    // the function before calling it.
    TxRepositories repositories(tx, retention_, &gate_);
    return fn(repositories);
  });
}

}  // namespace kvstore
