#include "usecase/node/action_service.h"

#include <utility>

#include "domain/node_identity.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/node/job_records.h"

namespace usecase::node {
namespace {

using repository::Tx;

// "start scheduled from panel" for "node.start".
std::string scheduledMessage(std::string_view job_type) {
  std::string_view action = job_type;
  if (action.starts_with("node.")) action.remove_prefix(5);
  return std::string(action) + " scheduled from panel";
}

base::Status updateRuntimeState(const base::ContextPtr& ctx, Tx& tx, const std::string& node_id,
                                const base::Time& now, bool force_inactive, std::string_view status,
                                std::string_view code, std::string_view message) {
  domain::NodeRuntimeState state;
  if (auto r = tx.NodeRuntimeStates().GetByNode(ctx, node_id); r) {
    state = std::move(r).value();
  } else if (base::Is(r.error(), repository::ErrNotFound)) {
    state.ID = domain::RuntimeID(node_id);
    state.NodeID = node_id;
  } else {
    return base::Fail(r.error());
  }
  if (force_inactive || state.SystemdState.empty()) state.SystemdState = domain::kSystemdInactive;
  state.EffectiveStatus = status;
  state.LastErrorCode = code;
  state.LastErrorMessage = message;
  state.UpdatedAt = now;
  state.Version++;
  if (!code.empty()) state.LastSeenAt = now;
  return tx.NodeRuntimeStates().Save(ctx, state);
}

// The operator's wish on the service record, and the runtime state it implies.
base::Status applyActionOverrides(const base::ContextPtr& ctx, Tx& tx, domain::NodeService& service,
                                  const std::string& node_id, std::string_view job_type,
                                  const base::Time& now) {
  const bool stop = job_type == domain::kJobNodeStop;
  if (!stop && job_type != domain::kJobNodeStart && job_type != domain::kJobNodeRestart) {
    return base::Ok();
  }
  service.DesiredState = stop ? domain::kDesiredStopped : domain::kDesiredRunning;
  service.StartupPolicy = stop ? domain::kStartupDisabled : domain::kStartupEnabled;
  service.UpdatedAt = now;
  service.Version++;
  if (stop) {
    return updateRuntimeState(ctx, tx, node_id, now, true, domain::kStatusStopped,
                              domain::kErrAdminOverrideStopped,
                              "node stopped by administrator override");
  }
  return updateRuntimeState(ctx, tx, node_id, now, false, domain::kStatusPendingApply, "",
                            scheduledMessage(job_type));
}

}  // namespace

ActionService::ActionService(std::shared_ptr<repository::Store> store,
                             std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

base::Result<domain::Job> ActionService::Start(const base::ContextPtr& ctx,
                                               const std::string& node_id) {
  return enqueueNodeAction(ctx, node_id, domain::kJobNodeStart);
}

base::Result<domain::Job> ActionService::Stop(const base::ContextPtr& ctx,
                                              const std::string& node_id) {
  return enqueueNodeAction(ctx, node_id, domain::kJobNodeStop);
}

base::Result<domain::Job> ActionService::Restart(const base::ContextPtr& ctx,
                                                 const std::string& node_id) {
  return enqueueNodeAction(ctx, node_id, domain::kJobNodeRestart);
}

base::Result<domain::Job> ActionService::enqueueNodeAction(const base::ContextPtr& ctx,
                                                           const std::string& node_id,
                                                           std::string_view job_type) {
  domain::Job job;
  RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(domain::Node node, tx.Nodes().Get(ctx, node_id));
    // A node without a service record has no unit to act on.
    ASSIGN_OR_RETURN(domain::NodeService service, tx.NodeServices().GetByNode(ctx, node.ID));
    const base::Time now = clock_->Now();
    RETURN_IF_ERROR(applyActionOverrides(ctx, tx, service, node.ID, job_type, now));
    job = newJob(job_type, node.ID, now);
    RETURN_IF_ERROR(tx.NodeServices().Save(ctx, service));
    RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
    return tx.AuditLogs().Save(ctx, newAuditLog(job_type, node.ID, now));
  }));
  return job;
}

}  // namespace usecase::node
