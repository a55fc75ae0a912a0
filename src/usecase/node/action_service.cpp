#include "usecase/node/action_service.h"

#include <utility>

#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/node/identifiers.h"

namespace usecase::node {
namespace {

// "start scheduled from panel" for "node.start".
std::string ScheduledMessage(std::string_view jobType) {
  std::string_view action = jobType;
  if (action.starts_with("node.")) action.remove_prefix(5);
  return std::string(action) + " scheduled from panel";
}

}  // namespace

ActionService::ActionService(std::shared_ptr<repository::NodeRepository> nodes,
                             std::shared_ptr<repository::NodeServiceRepository> services,
                             std::shared_ptr<repository::NodeRuntimeStateRepository> runtimes,
                             std::shared_ptr<repository::JobRepository> jobs,
                             std::shared_ptr<repository::AuditLogRepository> audits,
                             std::shared_ptr<const base::Clock> clock)
    : nodes_(std::move(nodes)),
      services_(std::move(services)),
      runtimes_(std::move(runtimes)),
      jobs_(std::move(jobs)),
      audits_(std::move(audits)),
      clock_(std::move(clock)) {}

base::Result<domain::Job> ActionService::Start(const base::ContextPtr& ctx,
                                               const std::string& nodeID) {
  return enqueueNodeAction(ctx, nodeID, domain::kJobNodeStart);
}

base::Result<domain::Job> ActionService::Stop(const base::ContextPtr& ctx,
                                              const std::string& nodeID) {
  return enqueueNodeAction(ctx, nodeID, domain::kJobNodeStop);
}

base::Result<domain::Job> ActionService::Restart(const base::ContextPtr& ctx,
                                                 const std::string& nodeID) {
  return enqueueNodeAction(ctx, nodeID, domain::kJobNodeRestart);
}

base::Result<domain::Job> ActionService::enqueueNodeAction(const base::ContextPtr& ctx,
                                                           const std::string& nodeID,
                                                           std::string_view jobType) {
  ASSIGN_OR_RETURN(domain::Node node, nodes_->Get(ctx, nodeID));
  // A node without a service record has no unit to act on.
  ASSIGN_OR_RETURN(domain::NodeService service, services_->GetByNode(ctx, node.ID));
  const base::Time now = clock_->Now();
  RETURN_IF_ERROR(applyActionOverrides(ctx, service, node.ID, jobType, now));
  const domain::Job job = newJob(jobType, node.ID, now);
  const domain::AuditLog entry = newAuditLog(jobType, node.ID, now);
  RETURN_IF_ERROR(services_->Save(ctx, service));
  RETURN_IF_ERROR(jobs_->Save(ctx, job));
  RETURN_IF_ERROR(audits_->Save(ctx, entry));
  return job;
}

base::Status ActionService::applyActionOverrides(const base::ContextPtr& ctx,
                                                 domain::NodeService& service,
                                                 const std::string& nodeID,
                                                 std::string_view jobType, const base::Time& now) {
  const bool stop = jobType == domain::kJobNodeStop;
  if (!stop && jobType != domain::kJobNodeStart && jobType != domain::kJobNodeRestart) {
    return base::Ok();
  }
  service.DesiredState = stop ? domain::kDesiredStopped : domain::kDesiredRunning;
  service.StartupPolicy = stop ? domain::kStartupDisabled : domain::kStartupEnabled;
  service.UpdatedAt = now;
  service.Version++;
  if (stop) {
    return updateRuntimeState(ctx, nodeID, now, true, domain::kStatusStopped,
                              domain::kErrAdminOverrideStopped,
                              "node stopped by administrator override");
  }
  return updateRuntimeState(ctx, nodeID, now, false, domain::kStatusPendingApply, "",
                            ScheduledMessage(jobType));
}

base::Status ActionService::updateRuntimeState(const base::ContextPtr& ctx,
                                               const std::string& nodeID, const base::Time& now,
                                               bool forceInactive, std::string_view status,
                                               std::string_view code, std::string_view message) {
  if (!runtimes_) return base::Ok();
  domain::NodeRuntimeState state;
  if (auto r = runtimes_->GetByNode(ctx, nodeID); r) {
    state = std::move(r).value();
  } else if (base::Is(r.error(), repository::ErrNotFound)) {
    state.ID = nodeID + std::string(domain::kRuntimeIDSuffix);
    state.NodeID = nodeID;
  } else {
    return base::Fail(r.error());
  }
  if (forceInactive || state.SystemdState.empty()) state.SystemdState = domain::kSystemdInactive;
  state.EffectiveStatus = status;
  state.LastErrorCode = code;
  state.LastErrorMessage = message;
  state.UpdatedAt = now;
  state.Version++;
  if (!code.empty()) state.LastSeenAt = now;
  return runtimes_->Save(ctx, state);
}

}  // namespace usecase::node
