#include "storage/kvstore/store.h"

#include "storage/kvstore/audit_log_repository.h"
#include "storage/kvstore/job_repository.h"
#include "storage/kvstore/monitor_policy_repository.h"
#include "storage/kvstore/nat_rule_repository.h"
#include "storage/kvstore/network_access_policy_repository.h"
#include "storage/kvstore/node_repository.h"
#include "storage/kvstore/node_route_repository.h"
#include "storage/kvstore/node_runtime_state_repository.h"
#include "storage/kvstore/node_service_repository.h"
#include "storage/kvstore/system_event_repository.h"

namespace kvstore {
namespace {

// Every repository bound to one engine transaction; lives on the stack of View or Update.
class TxRepositories final : public repository::Tx {
 public:
  TxRepositories(engine::Tx& tx, const Retention& retention)
      : tx_(tx),
        nodes_(tx),
        services_(tx),
        routes_(tx),
        runtimes_(tx),
        monitors_(tx),
        nat_rules_(tx),
        policies_(tx),
        jobs_(tx, retention.jobs),
        audit_logs_(tx, retention.audit_logs),
        events_(tx) {}

  repository::NodeRepository& Nodes() override { return nodes_; }
  repository::NodeServiceRepository& NodeServices() override { return services_; }
  repository::NodeRouteRepository& NodeRoutes() override { return routes_; }
  repository::NodeRuntimeStateRepository& NodeRuntimeStates() override { return runtimes_; }
  repository::MonitorPolicyRepository& MonitorPolicies() override { return monitors_; }
  repository::NATRuleRepository& NATRules() override { return nat_rules_; }
  repository::NetworkAccessPolicyRepository& NetworkAccessPolicies() override { return policies_; }
  repository::JobRepository& Jobs() override { return jobs_; }
  repository::AuditLogRepository& AuditLogs() override { return audit_logs_; }
  repository::SystemEventRepository& SystemEvents() override { return events_; }
  std::uint64_t Version() const override { return tx_.id(); }

 private:
  engine::Tx& tx_;
  NodeRepository nodes_;
  NodeServiceRepository services_;
  NodeRouteRepository routes_;
  NodeRuntimeStateRepository runtimes_;
  MonitorPolicyRepository monitors_;
  NATRuleRepository nat_rules_;
  NetworkAccessPolicyRepository policies_;
  JobRepository jobs_;
  AuditLogRepository audit_logs_;
  SystemEventRepository events_;
};

}  // namespace

base::Status Store::View(const base::ContextPtr& ctx, const TxFn& fn) {
  return db_.View(ctx, [&](engine::Tx& tx) {
    TxRepositories repositories(tx, retention_);
    return fn(repositories);
  });
}

base::Status Store::Update(const base::ContextPtr& ctx, const TxFn& fn) {
  return db_.Update(ctx, [&](engine::Tx& tx) {
    TxRepositories repositories(tx, retention_);
    return fn(repositories);
  });
}

}  // namespace kvstore
