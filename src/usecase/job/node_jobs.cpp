#include "usecase/job/node_jobs.h"

#include <optional>
#include <utility>

#include "base/strings.h"
#include "domain/node_identity.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/job/node_render.h"

namespace usecase::job {
namespace {

using repository::Tx;

// The host's answer is stored on the job and shown by the API, which never shows a password.
// A host error is not expected to echo the unit text, but if one ever does the password must
// not travel on; the cause chain is kept whenever there is nothing to hide.
base::Error redactSecret(const base::Error& err, std::string_view secret) {
  if (secret.empty()) return err;
  std::string text = err.Text();
  if (text.find(secret) == std::string::npos) return err;
  return base::Error(base::ReplaceAll(text, secret, "[redacted]"));
}

bool isNodeDeleteOrArchive(std::string_view type) {
  return type == domain::kJobNodeDelete || type == domain::kJobNodeArchive;
}

// The records a node job renders from, read in one snapshot.
struct nodeRecords {
  domain::Node node;
  domain::NodeService service;
  domain::NodeRoute route;  // empty when the node has none
};

base::Result<nodeRecords> loadNodeRecords(const base::ContextPtr& ctx, Tx& tx,
                                          const domain::Job& job, std::string_view type) {
  nodeRecords r;
  ASSIGN_OR_RETURN(r.node, tx.Nodes().Get(ctx, job.TargetID));
  if (auto got = tx.NodeServices().GetByNode(ctx, job.TargetID); got) {
    r.service = std::move(got).value();
  } else if (base::Is(got.error(), repository::ErrNotFound) && isNodeDeleteOrArchive(type)) {
    // Removing a node that never got a service still has to reach the unit its code names.
    r.service.SystemdUnitName = domain::fallbackUnitNameFromCode(r.node.Code);
  } else {
    return base::Fail(got.error());
  }
  if (auto got = tx.NodeRoutes().GetByNode(ctx, job.TargetID); got) {
    r.route = std::move(got).value();
  } else if (!base::Is(got.error(), repository::ErrNotFound)) {
    return base::Fail(got.error());
  }
  return r;
}

base::Result<domain::NodeRuntimeState> loadRuntime(const base::ContextPtr& ctx, Tx& tx,
                                                   const std::string& node_id) {
  auto got = tx.NodeRuntimeStates().GetByNode(ctx, node_id);
  if (got) return got;
  if (!base::Is(got.error(), repository::ErrNotFound)) return base::Fail(got.error());
  domain::NodeRuntimeState fresh;
  fresh.ID = domain::RuntimeID(node_id);
  fresh.NodeID = node_id;
  fresh.Version = 0;
  return fresh;
}

}  // namespace

NodeJobs::NodeJobs(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NodeHost> host,
                   std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), host_(std::move(host)), clock_(std::move(clock)) {}

base::Result<protocol::NodeStatusResult> NodeJobs::executeNodeJob(const base::ContextPtr& ctx,
                                                                  const domain::Job& job) {
  const std::string type = base::TrimSpaceCopy(job.JobType);
  nodeRecords r;
  RETURN_IF_ERROR(store_->View(ctx, [&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(r, loadNodeRecords(ctx, tx, job, type));
    return base::Ok();
  }));
  const domain::Node& node = r.node;
  const std::string& unit_name = r.service.SystemdUnitName;

  std::string agent_node_id = domain::canonicalAgentNodeID(node.ID, node.Code, unit_name);
  std::string previous_agent_node_id;
  if (std::string_view previous = base::TrimSpace(job.PreviousTargetID); !previous.empty()) {
    previous_agent_node_id = domain::canonicalAgentNodeID(previous, previous, job.PreviousUnitName);
  }
  std::string unit_text = renderUnit(node, r.service, r.route);
  std::string monitor_text = renderMonitor(node);

  if (!host_) return base::Fail("agent is not configured");

  base::Result<protocol::NodeStatusResult> result =
      base::Error("unsupported job type: " + job.JobType);
  if (type == domain::kJobNodeCreate || type == domain::kJobNodeUpdate) {
    if (std::optional<std::string> field = unsafeUnitField(node, r.route)) {
      return base::Fail("node " + *field +
                        " is not a single word without quotes, backslashes or control characters");
    }
  }
  if (type == domain::kJobNodeCreate) {
    result = host_->CreateNode(ctx, job.ID, agent_node_id, unit_name, unit_text,
                               r.route.RemoteSubnet, r.route.RemoteGateway, monitor_text);
  } else if (type == domain::kJobNodeUpdate) {
    protocol::UpdateNodePayload payload{
        .node_id = agent_node_id,
        .unit_name = unit_name,
        .previous_node_id = previous_agent_node_id,
        .previous_unit_name = job.PreviousUnitName,
        .unit_render = unit_text,
        .route = {.remote_subnet = r.route.RemoteSubnet, .remote_gateway = r.route.RemoteGateway},
        .monitor_config_render = monitor_text,
    };
    result = host_->UpdateNode(ctx, job.ID, payload);
  } else if (isNodeDeleteOrArchive(type)) {
    result = host_->DeleteNode(ctx, job.ID, agent_node_id, unit_name);
  } else if (type == domain::kJobNodeStart || type == domain::kJobNodeStop ||
             type == domain::kJobNodeRestart) {
    std::string action = type.substr(type.find('.') + 1);
    result = host_->ControlNodeService(ctx, job.ID, agent_node_id, unit_name, action);
  } else if (type == domain::kJobNodeCheck) {
    result = host_->RunNodeCheck(ctx, job.ID, agent_node_id, unit_name);
  }
  if (!result) return base::Fail(redactSecret(result.error(), base::TrimSpace(node.Password)));
  return result;
}

base::Status NodeJobs::markRuntimeSuccess(const base::ContextPtr& ctx, Tx& tx,
                                          const std::string& node_id, const std::string& job_type,
                                          const protocol::NodeStatusResult& result) {
  ASSIGN_OR_RETURN(domain::NodeRuntimeState state, loadRuntime(ctx, tx, node_id));
  base::Time now = clock_->Now();
  state.SystemdState = result.systemd_state;
  state.EffectiveStatus = deriveRuntimeStatus(job_type, result);
  state.RoutePresentActual = result.route_present_actual;
  if (!result.ppp_interface.empty()) state.PPPInterface = result.ppp_interface;
  state.LastErrorCode.clear();
  state.LastErrorMessage.clear();
  state.LastSeenAt = now;
  state.LastSuccessAt = now;
  state.UpdatedAt = now;
  state.Version += 1;
  return tx.NodeRuntimeStates().Save(ctx, state);
}

base::Status NodeJobs::markRuntimeFailure(const base::ContextPtr& ctx, Tx& tx,
                                          const std::string& node_id, const base::Error& cause) {
  // A job whose node is gone must not leave a runtime record behind for a node that no longer
  // exists; such a record would only be picked up by a later node of the same id.
  if (auto node = tx.Nodes().Get(ctx, node_id); !node) {
    if (base::Is(node.error(), repository::ErrNotFound)) return base::Ok();
    return base::Fail(node.error());
  }
  ASSIGN_OR_RETURN(domain::NodeRuntimeState state, loadRuntime(ctx, tx, node_id));
  base::Time now = clock_->Now();
  state.EffectiveStatus = std::string(domain::kStatusError);
  state.LastErrorCode = std::string(domain::kErrAgentApplyFailed);
  state.LastErrorMessage = cause.Text();
  state.LastSeenAt = now;
  state.UpdatedAt = now;
  state.Version += 1;
  return tx.NodeRuntimeStates().Save(ctx, state);
}

base::Status NodeJobs::cleanupDeletedNode(const base::ContextPtr& ctx, Tx& tx,
                                          const std::string& node_id) {
  RETURN_IF_ERROR(tx.MonitorPolicies().DeleteByNode(ctx, node_id));
  RETURN_IF_ERROR(tx.NodeRoutes().DeleteByNode(ctx, node_id));
  RETURN_IF_ERROR(tx.NodeServices().DeleteByNode(ctx, node_id));
  RETURN_IF_ERROR(tx.NodeRuntimeStates().DeleteByNode(ctx, node_id));
  return tx.Nodes().Delete(ctx, node_id);
}

}  // namespace usecase::job
