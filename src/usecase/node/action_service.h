// Start, stop and restart of a node's tunnel. Each records the operator's wish at once on the
// node's service (desired state, start at boot) and runtime state, and queues a job that the
// dispatcher carries out. A stop is what the node queries show as the administrator's stop
// until the node is started again. Writes stop at the first failure and are not undone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "storage/repository/audit_log_repository.h"
#include "storage/repository/job_repository.h"
#include "storage/repository/node_repositories.h"

namespace usecase::node {

class ActionService {
 public:
  // `runtimes` may be null: then no runtime state is written.
  ActionService(std::shared_ptr<repository::NodeRepository> nodes,
                std::shared_ptr<repository::NodeServiceRepository> services,
                std::shared_ptr<repository::NodeRuntimeStateRepository> runtimes,
                std::shared_ptr<repository::JobRepository> jobs,
                std::shared_ptr<repository::AuditLogRepository> audits,
                std::shared_ptr<const base::Clock> clock);

  // Each returns the queued job; repository::ErrNotFound when the node or its service record
  // is missing (nothing is written then), or a store error.
  base::Result<domain::Job> Start(const base::ContextPtr& ctx, const std::string& nodeID);
  base::Result<domain::Job> Stop(const base::ContextPtr& ctx, const std::string& nodeID);
  base::Result<domain::Job> Restart(const base::ContextPtr& ctx, const std::string& nodeID);

 private:
  base::Result<domain::Job> enqueueNodeAction(const base::ContextPtr& ctx,
                                              const std::string& nodeID, std::string_view jobType);
  base::Status applyActionOverrides(const base::ContextPtr& ctx, domain::NodeService& service,
                                    const std::string& nodeID, std::string_view jobType,
                                    const base::Time& now);
  base::Status updateRuntimeState(const base::ContextPtr& ctx, const std::string& nodeID,
                                  const base::Time& now, bool forceInactive,
                                  std::string_view status, std::string_view code,
                                  std::string_view message);

  std::shared_ptr<repository::NodeRepository> nodes_;
  std::shared_ptr<repository::NodeServiceRepository> services_;
  std::shared_ptr<repository::NodeRuntimeStateRepository> runtimes_;
  std::shared_ptr<repository::JobRepository> jobs_;
  std::shared_ptr<repository::AuditLogRepository> audits_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace usecase::node
