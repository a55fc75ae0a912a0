// The node commands: create, change, archive and delete a node as desired state. Each command
// writes the node's records, one "pending" job and one "accepted" audit entry, and never calls
// the agent; the dispatcher carries the job out later. Validation (validation.h) and version
// checks happen before anything is written. Writes are saved one by one in a fixed order and stop
// at the first failure; only Create undoes what it wrote. No lock is held: versions are checked
// optimistically on the record read at the start of the command.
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
#include "storage/repository/nat_rule_repository.h"
#include "storage/repository/node_repositories.h"
#include "usecase/node/inputs.h"

namespace usecase::node {

class CommandService {
 public:
  // `natRules` may be null: a rename then leaves the NAT rules pointing at the old id.
  CommandService(std::shared_ptr<repository::NodeRepository> nodes,
                 std::shared_ptr<repository::NodeServiceRepository> services,
                 std::shared_ptr<repository::NodeRouteRepository> routes,
                 std::shared_ptr<repository::NodeRuntimeStateRepository> runtimes,
                 std::shared_ptr<repository::MonitorPolicyRepository> monitors,
                 std::shared_ptr<repository::NATRuleRepository> natRules,
                 std::shared_ptr<repository::JobRepository> jobs,
                 std::shared_ptr<repository::AuditLogRepository> audits,
                 std::shared_ptr<const base::Clock> clock);

  // Errors: "code, display_name and host are required", a field's check (validation.h),
  // ErrAlreadyExists, or a store error (after the records written so far were removed again).
  base::Result<domain::Job> Create(const base::ContextPtr& ctx, const CreateInput& in);
  // `nodeID` is the node's current id; a changed code may rename the node (new id, unit name
  // and companion records, NAT rules re-pointed). Errors: repository::ErrNotFound,
  // ErrVersionMismatch, "code is required", a field's check, ErrAlreadyExists, a store error.
  base::Result<domain::Job> Update(const base::ContextPtr& ctx, const std::string& nodeID,
                                   const UpdateInput& in);
  // Marks the node archived at once; its service, route and monitor policy stay.
  base::Result<domain::Job> Archive(const base::ContextPtr& ctx, const std::string& nodeID,
                                    const ArchiveInput& in);
  // Schedules the removal; the records go only once the dispatcher has run the job.
  base::Result<domain::Job> Delete(const base::ContextPtr& ctx, const std::string& nodeID,
                                   const ArchiveInput& in);

 private:
  base::Result<domain::Node> GetNodeAtVersion(const base::ContextPtr& ctx,
                                              const std::string& nodeID, std::int64_t version);
  base::Status SaveJobAndAudit(const base::ContextPtr& ctx, const domain::Job& job,
                               const domain::AuditLog& entry);
  void UndoCreate(const base::ContextPtr& ctx, const std::string& nodeID);

  std::shared_ptr<repository::NodeRepository> nodes_;
  std::shared_ptr<repository::NodeServiceRepository> services_;
  std::shared_ptr<repository::NodeRouteRepository> routes_;
  std::shared_ptr<repository::NodeRuntimeStateRepository> runtimes_;
  std::shared_ptr<repository::MonitorPolicyRepository> monitors_;
  std::shared_ptr<repository::NATRuleRepository> natRules_;
  std::shared_ptr<repository::JobRepository> jobs_;
  std::shared_ptr<repository::AuditLogRepository> audits_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace usecase::node
