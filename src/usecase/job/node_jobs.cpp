/*
 * Executes node jobs and records their result on the node. executeNodeJob copies the records out
 * of a read transaction, renders both texts from the copy, picks the one host call for the job
 * type and returns its answer. The caller later passes that answer, or the error, to
 * markRuntimeSuccess or markRuntimeFailure, which share markRuntime for loading, changing and
 * saving the node. After a deletion, cleanupDeletedNode removes the records instead.
 */
#include "usecase/job/node_jobs.h"

#include <functional>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "domain/node_aggregate.h"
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
  // An empty string is found at position 0 of every text, so without this test each error of a
  // node without a password would be rebuilt and lose its cause chain.
  if (secret.empty()) return err;
  std::string text = err.Text();
  if (text.find(secret) == std::string::npos) return err;
  // Built from the text alone: wrapping the old error would carry the password along in the chain.
  return base::Error(base::ReplaceAll(text, secret, "[redacted]"));
}

// Both types end in the same host call, DeleteNode, and both accept a node that has no service
// record.
bool isNodeDeleteOrArchive(std::string_view type) {
  return type == domain::kJobNodeDelete || type == domain::kJobNodeArchive;
}

// The records a node job renders from, read in one snapshot.
struct NodeRecords {
  domain::Node node;
  domain::NodeService service;
  domain::NodeRoute route;  // empty when the node has none
};

base::Result<NodeRecords> loadNodeRecords(const base::ContextPtr& ctx, Tx& tx,
                                          const domain::Job& job, std::string_view type) {
  ASSIGN_OR_RETURN(domain::NodeAggregate a, tx.NodeAggregates().Load(ctx, job.TargetID));
  NodeRecords r;
  if (a.service) {
    r.service = std::move(*a.service);
  } else if (isNodeDeleteOrArchive(type)) {
    // Removing a node that never got a service still has to reach the unit its code names.
    r.service.SystemdUnitName = domain::fallbackUnitNameFromCode(a.node.Code);
  } else {
    // Every other job type needs the stored service, whose unit name is sent to the host, so its
    // absence fails the job before any host call.
    return base::Fail(repository::ErrNotFound);
  }
  if (a.route) r.route = std::move(*a.route);
  r.node = std::move(a.node);
  return r;
}

// Writes the runtime state that `mark` leaves on the node; nothing for a node that is gone, so
// that no runtime record is left behind for a later node of the same id.
base::Status markRuntime(const base::ContextPtr& ctx, Tx& tx, const std::string& node_id,
                         const std::function<void(domain::NodeRuntimeState&)>& mark) {
  auto loaded = tx.NodeAggregates().Load(ctx, node_id);
  if (!loaded) {
    if (base::Is(loaded.error(), repository::ErrNotFound)) return base::Ok();
    return base::Fail(loaded.error());
  }
  const domain::NodeAggregate& before = *loaded;
  // The change is made on a copy because Save takes the aggregate both as loaded and as changed;
  // marking the loaded one directly would make the two equal.
  domain::NodeAggregate after = before;
  mark(after.EnsureRuntime());
  return tx.NodeAggregates().Save(ctx, &before, after);
}

}  // namespace

NodeJobs::NodeJobs(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NodeHost> host,
                   std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), host_(std::move(host)), clock_(std::move(clock)) {}

base::Result<domain::NodeUnitStatus> NodeJobs::executeNodeJob(const base::ContextPtr& ctx,
                                                                  const domain::Job& job) {
  // The trimmed type selects the branch below, while the error for an unsupported type quotes the
  // type as stored.
  const std::string type = base::TrimSpaceCopy(job.JobType);
  NodeRecords r;
  // r outlives the read transaction, and everything after this call works on that copy, so a
  // change stored meanwhile does not affect this run.
  RETURN_IF_ERROR(store_->View(ctx, [&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(r, loadNodeRecords(ctx, tx, job, type));
    return base::Ok();
  }));
  const domain::Node& node = r.node;
  const std::string& unit_name = r.service.SystemdUnitName;

  std::string agent_node_id = domain::canonicalAgentNodeID(node.ID, node.Code, unit_name);
  std::string previous_agent_node_id;
  if (std::string_view previous = base::TrimSpace(job.PreviousTargetID); !previous.empty()) {
    // The previous id fills both the id and the code argument. When the job has none, or only
    // blanks, the previous agent id stays empty.
    previous_agent_node_id = domain::canonicalAgentNodeID(previous, previous, job.PreviousUnitName);
  }
  std::string unit_text = renderUnit(node, r.service, r.route);
  std::string monitor_text = renderMonitor(node);

  if (!host_) return base::Fail("agent is not configured");

  // Starts out as an error, so a type that matches no branch below fails the job without a host
  // call.
  base::Result<domain::NodeUnitStatus> result =
      base::Error("unsupported job type: " + job.JobType);
  // Only create and update send the rendered texts, so only they are checked. A node holding a
  // refused value can still be stopped, checked or deleted.
  if (type == domain::kJobNodeCreate || type == domain::kJobNodeUpdate) {
    if (std::optional<std::string> field = unsafeUnitField(node, r.route)) {
      return base::Fail("node " + *field +
                        " is not a single word without quotes, backslashes or control characters");
    }
  }
  const domain::NodeUnitChange change{
      .NodeID = agent_node_id,
      .UnitName = unit_name,
      .PreviousNodeID = previous_agent_node_id,
      .PreviousUnitName = job.PreviousUnitName,
      .UnitRender = unit_text,
      .RemoteSubnet = r.route.RemoteSubnet,
      .RemoteGateway = r.route.RemoteGateway,
      .MonitorConfigRender = monitor_text,
  };
  if (type == domain::kJobNodeCreate) {
    result = host_->CreateNode(ctx, job.ID, change);
  } else if (type == domain::kJobNodeUpdate) {
    result = host_->UpdateNode(ctx, job.ID, change);
  } else if (isNodeDeleteOrArchive(type)) {
    result = host_->DeleteNode(ctx, job.ID, agent_node_id, unit_name);
  } else if (type == domain::kJobNodeStart || type == domain::kJobNodeStop ||
             type == domain::kJobNodeRestart) {
    // Keeps what follows the first dot: in "node.stop" the dot is at index 4, so substr(5) gives
    // "stop".
    std::string action = type.substr(type.find('.') + 1);
    result = host_->ControlNodeService(ctx, job.ID, agent_node_id, unit_name, action);
  } else if (type == domain::kJobNodeCheck) {
    result = host_->RunNodeCheck(ctx, job.ID, agent_node_id, unit_name);
  }
  // The password is looked for in trimmed form because renderUnit trims it before writing it into
  // the unit.
  if (!result) return base::Fail(redactSecret(result.error(), base::TrimSpace(node.Password)));
  return result;
}

base::Status NodeJobs::markRuntimeSuccess(const base::ContextPtr& ctx, Tx& tx,
                                          const std::string& node_id, const std::string& job_type,
                                          const domain::NodeUnitStatus& result) {
  const base::Time now = clock_->Now();
  return markRuntime(ctx, tx, node_id, [&](domain::NodeRuntimeState& state) {
    state.SystemdState = result.SystemdState;
    // A job that succeeded can still leave the status "error" here, as the verdict follows the
    // unit state the host reported and not merely the success of the call.
    state.EffectiveStatus = deriveRuntimeStatus(job_type, result);
    state.RoutePresentActual = result.RoutePresentActual;
    // An answer without an interface name keeps the last known one, whereas the route flag above
    // is overwritten each time.
    if (!result.PPPInterface.empty()) state.PPPInterface = result.PPPInterface;
    state.LastErrorCode.clear();
    state.LastErrorMessage.clear();
    state.LastSeenAt = now;
    state.LastSuccessAt = now;
    state.UpdatedAt = now;
    state.Version += 1;
  });
}

base::Status NodeJobs::markRuntimeFailure(const base::ContextPtr& ctx, Tx& tx,
                                          const std::string& node_id, const base::Error& cause) {
  const base::Time now = clock_->Now();
  return markRuntime(ctx, tx, node_id, [&](domain::NodeRuntimeState& state) {
    // The unit state, route flag, interface and LastSuccessAt are left alone, so the record still
    // shows the last good answer beside the new error. LastSeenAt does move, on failure as on
    // success.
    state.EffectiveStatus = std::string(domain::kStatusError);
    state.LastErrorCode = std::string(domain::kErrAgentApplyFailed);
    state.LastErrorMessage = cause.Text();
    state.LastSeenAt = now;
    state.UpdatedAt = now;
    state.Version += 1;
  });
}

base::Status NodeJobs::cleanupDeletedNode(const base::ContextPtr& ctx, Tx& tx,
                                          const std::string& node_id) {
  return tx.NodeAggregates().Remove(ctx, node_id);
}

}  // namespace usecase::job
