#include "usecase/node/command_service.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "domain/node_identity.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/node/errors.h"
#include "usecase/node/job_records.h"
#include "usecase/node/validation.h"

namespace usecase::node {
namespace {

using repository::Tx;

constexpr std::string_view kArchiveMode = "archive";
constexpr std::string_view kDeleteMode = "delete";

bool isNotFound(const base::Error& err) { return base::Is(err, repository::ErrNotFound); }

std::string trim(std::string_view s) { return base::TrimSpaceCopy(s); }

// The settings a monitor policy starts from when the caller gives none.
domain::MonitorPolicy monitorTemplate(const base::Time& now) {
  domain::MonitorPolicy p;
  p.Enabled = false;
  p.BaseIntervalSec = 0;
  p.FailureBackoff1Sec = 60;
  p.FailureBackoff2Sec = 300;
  p.FailureBackoff3Sec = 900;
  p.MaxRestartAttempts = 3;
  p.DNSCheckEnabled = p.TCPCheckEnabled = p.RouteCheckEnabled = true;
  p.CreatedAt = now;
  p.UpdatedAt = now;
  return p;
}

domain::NodeService serviceTemplate(std::string_view generation_source, const base::Time& now) {
  domain::NodeService s;
  s.DesiredState = domain::kDesiredRunning;
  s.StartupPolicy = domain::kStartupEnabled;
  s.UnitTemplateVersion = domain::kTemplateUI;
  s.GenerationSource = generation_source;
  s.CreatedAt = now;
  s.UpdatedAt = now;
  return s;
}

// Reads an optional companion record: a value, std::nullopt for not-found, or the store error.
template <class T>
base::Result<std::optional<T>> optional(base::Result<T> r) {
  if (r) return std::optional<T>(std::move(r).value());
  if (isNotFound(r.error())) return std::optional<T>();
  return base::Fail(r.error());
}

// Fails with ErrAlreadyExists when a node is stored under `nodeID`.
base::Status checkIDFree(const base::ContextPtr& ctx, Tx& tx, const std::string& node_id) {
  auto taken = tx.Nodes().Get(ctx, node_id);
  if (taken) return base::Fail(ErrAlreadyExists);
  if (!isNotFound(taken.error())) return base::Fail(taken.error());
  return base::Ok();
}

base::Result<domain::Node> getNodeAtVersion(const base::ContextPtr& ctx, Tx& tx,
                                            const std::string& node_id, std::int64_t version) {
  ASSIGN_OR_RETURN(domain::Node node, tx.Nodes().Get(ctx, node_id));
  if (node.Version != version) return base::Fail(ErrVersionMismatch);
  return node;
}

base::Status saveJobAndAudit(const base::ContextPtr& ctx, Tx& tx, const domain::Job& job,
                             const domain::AuditLog& entry) {
  RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
  return tx.AuditLogs().Save(ctx, entry);
}

// --- Create ---------------------------------------------------------------------------------

// The records Create writes, in the order it writes them.
struct createRecords {
  domain::Node node;
  domain::NodeService service;
  std::optional<domain::NodeRoute> route;  // only with a subnet
  domain::NodeRuntimeState runtime;
  domain::MonitorPolicy policy;
  domain::Job job;
  domain::AuditLog entry;
};

createRecords buildCreateRecords(const CreateInput& in, const std::string& code,
                                 const base::Time& now) {
  const std::string node_id = domain::canonicalNodeIDFromCode(code);
  CreateMonitorInput monitor = in.Monitor;
  if (monitor.BaseIntervalSec == 0) monitor.BaseIntervalSec = 300;
  if (monitor.MaxRestartAttempts == 0) monitor.MaxRestartAttempts = 3;
  if (!monitor.DNSCheckEnabled && !monitor.TCPCheckEnabled && !monitor.RouteCheckEnabled) {
    monitor.DNSCheckEnabled = monitor.TCPCheckEnabled = monitor.RouteCheckEnabled = true;
  }
  createRecords r;

  domain::Node& node = r.node;
  node.ID = node_id;
  node.Code = code;
  node.DisplayName = trim(in.DisplayName);
  node.Host = trim(in.Host);
  node.SSTPPort = in.SSTPPort == 0 ? 443 : in.SSTPPort;
  node.Username = in.Username.empty() ? "admin" : trim(in.Username);
  node.Password = trim(in.Password);
  node.Description = trim(in.Description);
  node.MonitorEnabled = monitor.Enabled;
  node.LifecycleStatus = domain::kNodePlanned;
  node.SourceOfTruthStatus = domain::kSourceUIDesiredState;
  node.NATEnabled = true;
  node.UIManaged = true;
  node.CreatedAt = node.UpdatedAt = now;
  node.Version = 1;

  r.service = serviceTemplate(domain::kGenPanelCreate, now);
  r.service.ID = domain::ServiceID(node_id);
  r.service.NodeID = node_id;
  r.service.SystemdUnitName = domain::systemdUnitNameFromCode(code);
  r.service.Version = 1;

  const std::string subnet = trim(in.Route.RemoteSubnet);
  if (!subnet.empty()) {
    domain::NodeRoute& route = r.route.emplace();
    route.ID = domain::RouteID(node_id);
    route.NodeID = node_id;
    route.RemoteSubnet = subnet;
    route.RemoteGateway = trim(in.Route.RemoteGateway);
    route.RouteApplyMode = in.Route.RouteApplyMode.empty()
                               ? std::string(domain::kRouteServiceExecStartPost)
                               : in.Route.RouteApplyMode;
    route.RoutePresentExpected = true;
    route.CreatedAt = route.UpdatedAt = now;
    route.Version = 1;
  }

  domain::NodeRuntimeState& runtime = r.runtime;
  runtime.ID = domain::RuntimeID(node_id);
  runtime.NodeID = node_id;
  runtime.SystemdState = domain::kSystemdUnknown;
  runtime.EffectiveStatus = domain::kStatusPendingApply;
  runtime.LastErrorCode = domain::kErrAwaitingApply;
  runtime.LastErrorMessage = "desired state created, waiting for agent execution";
  runtime.UpdatedAt = now;
  runtime.Version = 1;

  r.policy = monitorTemplate(now);
  r.policy.ID = domain::MonitorID(node_id);
  r.policy.NodeID = node_id;
  r.policy.Enabled = monitor.Enabled;
  r.policy.BaseIntervalSec = monitor.BaseIntervalSec;
  r.policy.MaxRestartAttempts = monitor.MaxRestartAttempts;
  r.policy.DNSCheckEnabled = monitor.DNSCheckEnabled;
  r.policy.TCPCheckEnabled = monitor.TCPCheckEnabled;
  r.policy.RouteCheckEnabled = monitor.RouteCheckEnabled;
  r.policy.Version = 1;

  r.job = newJob(domain::kJobNodeCreate, node_id, now);
  r.entry = newAuditLog(domain::kJobNodeCreate, node_id, now);
  return r;
}

// --- Update: the steps ------------------------------------------------------------------------

// What one update decides before it writes: the records as they were and as they will be.
struct updatePlan {
  std::string old_id, new_id;
  bool rename = false;
  domain::Node node;
  std::optional<domain::NodeService> stored_service;
  domain::NodeService service;
  std::optional<domain::NodeRoute> stored_route;
  domain::NodeRoute route;
  bool write_route = false;
  std::optional<domain::MonitorPolicy> stored_policy;
  domain::MonitorPolicy policy;
  bool write_policy = false;
  std::optional<domain::NodeRuntimeState> stored_runtime;
  domain::NodeRuntimeState runtime;
  domain::Job job;
  domain::AuditLog entry;
};

// Step 3: the new code and node id; a rename must not land on another node.
base::Status resolveCode(const base::ContextPtr& ctx, Tx& tx, const UpdateInput& in,
                         updatePlan& p) {
  p.new_id = p.old_id;
  if (in.Code) {
    p.node.Code = domain::normalizeRequestedCode(*in.Code);
    if (p.node.Code.empty()) return base::Fail("code is required");
    RETURN_IF_ERROR(checkCode(p.node.Code));
    p.new_id = domain::canonicalNodeIDFromCode(p.node.Code);
    if (p.new_id != p.old_id) RETURN_IF_ERROR(checkIDFree(ctx, tx, p.new_id));
  }
  p.rename = p.new_id != p.old_id;
  return base::Ok();
}

// Step 5: the present fields on the node.
void applyNodeFields(const UpdateInput& in, const base::Time& now, updatePlan& p) {
  domain::Node& node = p.node;
  if (in.DisplayName) node.DisplayName = trim(*in.DisplayName);
  if (in.Description) node.Description = trim(*in.Description);
  if (in.Host) node.Host = trim(*in.Host);
  if (in.Password) node.Password = trim(*in.Password);
  if (in.Username) {
    node.Username = trim(*in.Username);
    if (node.Username.empty()) node.Username = "admin";
  }
  if (in.SSTPPort) node.SSTPPort = *in.SSTPPort > 0 ? *in.SSTPPort : 443;
  node.ID = p.new_id;
  node.UpdatedAt = now;
  node.Version++;
}

// Step 6: the route moves with a rename and takes the present route fields.
base::Status planRoute(const UpdateInput& in, const base::Time& now, updatePlan& p) {
  domain::NodeRoute& route = p.route;
  if (p.stored_route) {
    route = *p.stored_route;
  } else {
    route.ID = domain::RouteID(p.new_id);
    route.CreatedAt = now;
  }
  const bool touched = in.Route.has_value() || p.rename;
  if (touched) {
    route.ID = domain::RouteID(p.new_id);
    route.NodeID = p.new_id;
    if (in.Route && in.Route->RemoteSubnet) {
      route.RemoteSubnet = trim(*in.Route->RemoteSubnet);
      route.RoutePresentExpected = !route.RemoteSubnet.empty();
    }
    if (in.Route && in.Route->RemoteGateway) route.RemoteGateway = trim(*in.Route->RemoteGateway);
    route.RouteApplyMode = domain::kRouteServiceExecStartPost;
    route.UpdatedAt = now;
    route.Version++;
  }
  if (in.Route) RETURN_IF_ERROR(checkRouteFamilies(route.RemoteSubnet, route.RemoteGateway));
  p.write_route =
      touched ? !base::TrimSpace(route.RemoteSubnet).empty() : p.stored_route.has_value();
  return base::Ok();
}

// Step 7: the monitor policy moves with a rename and takes the present monitor fields.
void planMonitorPolicy(const UpdateInput& in, const base::Time& now, updatePlan& p) {
  p.policy = p.stored_policy.value_or(monitorTemplate(now));
  const bool touched = in.Monitor.has_value() || p.rename;
  if (touched) {
    p.policy.ID = domain::MonitorID(p.new_id);
    p.policy.NodeID = p.new_id;
    if (in.Monitor && in.Monitor->Enabled) {
      p.policy.Enabled = p.node.MonitorEnabled = *in.Monitor->Enabled;
    }
    if (in.Monitor && in.Monitor->BaseIntervalSec) {
      p.policy.BaseIntervalSec = *in.Monitor->BaseIntervalSec;
    }
    p.policy.UpdatedAt = now;
    p.policy.Version++;
  }
  p.write_policy = touched || p.stored_policy.has_value();
}

// Steps 8 to 10: the runtime state waits for the agent, the service takes the derived unit
// name, and the job remembers where the node came from.
void planRuntimeServiceAndJob(const base::Time& now, updatePlan& p) {
  p.runtime = p.stored_runtime.value_or(domain::NodeRuntimeState{});
  p.runtime.ID = domain::RuntimeID(p.new_id);
  p.runtime.NodeID = p.new_id;
  p.runtime.EffectiveStatus = domain::kStatusPendingApply;
  p.runtime.LastErrorCode = domain::kErrAwaitingApply;
  p.runtime.LastErrorMessage = "desired state updated, waiting for agent execution";
  p.runtime.UpdatedAt = now;
  p.runtime.Version++;

  // A service made here is new, so it starts at version 0 and is saved at 1 like any new one.
  p.service = p.stored_service.value_or(serviceTemplate(domain::kGenPanelUpdate, now));
  p.service.ID = domain::ServiceID(p.new_id);
  p.service.NodeID = p.new_id;
  p.service.SystemdUnitName = domain::systemdUnitNameFromCode(p.node.Code);
  p.service.UpdatedAt = now;
  p.service.Version++;

  p.job = newJob(domain::kJobNodeUpdate, p.new_id, now);
  p.job.PreviousTargetID = p.old_id;
  p.job.PreviousUnitName = p.stored_service ? p.stored_service->SystemdUnitName : "";
  p.entry = newAuditLog(domain::kJobNodeUpdate, p.new_id, now);
}

// Step 11, in the order of the store's contract. The record under the new id is written before
// the old one is deleted; companions under the old id go first where a unique index (unit
// name, subnet) would otherwise refuse the new record.
base::Status writeUpdate(const base::ContextPtr& ctx, Tx& tx, const base::Time& now,
                         const updatePlan& p) {
  RETURN_IF_ERROR(tx.Nodes().Save(ctx, p.node));
  if (p.rename) RETURN_IF_ERROR(tx.Nodes().Delete(ctx, p.old_id));
  if (p.rename && p.stored_service) RETURN_IF_ERROR(tx.NodeServices().DeleteByNode(ctx, p.old_id));
  RETURN_IF_ERROR(tx.NodeServices().Save(ctx, p.service));
  // A stored route that is not written again (its subnet was cleared) is removed rather than
  // left behind: kept, it would still be rendered and, after a rename, orphaned under the old id.
  if (p.stored_route && (p.rename || !p.write_route)) {
    RETURN_IF_ERROR(tx.NodeRoutes().DeleteByNode(ctx, p.old_id));
  }
  if (p.write_route) RETURN_IF_ERROR(tx.NodeRoutes().Save(ctx, p.route));
  if (p.rename && p.stored_policy && p.write_policy) {
    RETURN_IF_ERROR(tx.MonitorPolicies().DeleteByNode(ctx, p.old_id));
  }
  if (p.write_policy) RETURN_IF_ERROR(tx.MonitorPolicies().Save(ctx, p.policy));
  if (p.rename && p.stored_runtime) {
    RETURN_IF_ERROR(tx.NodeRuntimeStates().DeleteByNode(ctx, p.old_id));
  }
  RETURN_IF_ERROR(tx.NodeRuntimeStates().Save(ctx, p.runtime));
  if (p.rename) {
    ASSIGN_OR_RETURN(std::vector<domain::NATRule> rules, tx.NATRules().List(ctx));
    for (domain::NATRule& rule : rules) {
      if (rule.NodeID != p.old_id) continue;
      rule.NodeID = p.new_id;
      rule.UpdatedAt = now;
      rule.Version++;
      RETURN_IF_ERROR(tx.NATRules().Save(ctx, rule));
    }
  }
  return saveJobAndAudit(ctx, tx, p.job, p.entry);
}

}  // namespace

CommandService::CommandService(std::shared_ptr<repository::Store> store,
                               std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

base::Result<domain::Job> CommandService::Create(const base::ContextPtr& ctx,
                                                 const CreateInput& in) {
  const std::string code = domain::normalizeRequestedCode(in.Code);
  RETURN_IF_ERROR(checkCreateInput(in, code));
  const createRecords r = buildCreateRecords(in, code, clock_->Now());
  RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) -> base::Status {
    RETURN_IF_ERROR(checkIDFree(ctx, tx, r.node.ID));
    RETURN_IF_ERROR(tx.Nodes().Save(ctx, r.node));
    RETURN_IF_ERROR(tx.NodeServices().Save(ctx, r.service));
    if (r.route) RETURN_IF_ERROR(tx.NodeRoutes().Save(ctx, *r.route));
    RETURN_IF_ERROR(tx.NodeRuntimeStates().Save(ctx, r.runtime));
    RETURN_IF_ERROR(tx.MonitorPolicies().Save(ctx, r.policy));
    return saveJobAndAudit(ctx, tx, r.job, r.entry);
  }));
  return r.job;
}

base::Result<domain::Job> CommandService::Update(const base::ContextPtr& ctx,
                                                 const std::string& node_id,
                                                 const UpdateInput& in) {
  updatePlan p;
  RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) -> base::Status {
    p = updatePlan{};
    p.old_id = node_id;
    ASSIGN_OR_RETURN(p.node, getNodeAtVersion(ctx, tx, node_id, in.Version));
    RETURN_IF_ERROR(checkUpdateInput(in));
    RETURN_IF_ERROR(resolveCode(ctx, tx, in, p));
    const base::Time now = clock_->Now();
    ASSIGN_OR_RETURN(p.stored_service, optional(tx.NodeServices().GetByNode(ctx, p.old_id)));
    applyNodeFields(in, now, p);
    ASSIGN_OR_RETURN(p.stored_route, optional(tx.NodeRoutes().GetByNode(ctx, p.old_id)));
    RETURN_IF_ERROR(planRoute(in, now, p));
    ASSIGN_OR_RETURN(p.stored_policy, optional(tx.MonitorPolicies().GetByNode(ctx, p.old_id)));
    planMonitorPolicy(in, now, p);
    ASSIGN_OR_RETURN(p.stored_runtime, optional(tx.NodeRuntimeStates().GetByNode(ctx, p.old_id)));
    planRuntimeServiceAndJob(now, p);
    return writeUpdate(ctx, tx, now, p);
  }));
  return p.job;
}

base::Result<domain::Job> CommandService::Archive(const base::ContextPtr& ctx,
                                                  const std::string& node_id,
                                                  const ArchiveInput& in) {
  if (!in.Mode.empty() && in.Mode != kArchiveMode) return base::Fail(ErrInvalidMode);
  domain::Job job;
  RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(domain::Node node, getNodeAtVersion(ctx, tx, node_id, in.Version));
    const base::Time now = clock_->Now();
    node.LifecycleStatus = domain::kNodeArchived;
    node.UpdatedAt = now;
    node.DeletedAt = now;
    node.Version++;

    ASSIGN_OR_RETURN(std::optional<domain::NodeRuntimeState> runtime,
                     optional(tx.NodeRuntimeStates().GetByNode(ctx, node_id)));
    if (runtime) {
      runtime->EffectiveStatus = domain::kStatusArchived;
      runtime->LastErrorCode = domain::kErrArchived;
      runtime->LastErrorMessage = "node archived from panel";
      runtime->UpdatedAt = now;
      runtime->Version++;
    }
    job = newJob(domain::kJobNodeArchive, node_id, now);

    RETURN_IF_ERROR(tx.Nodes().Save(ctx, node));
    if (runtime) RETURN_IF_ERROR(tx.NodeRuntimeStates().Save(ctx, *runtime));
    return saveJobAndAudit(ctx, tx, job, newAuditLog(domain::kJobNodeArchive, node_id, now));
  }));
  return job;
}

base::Result<domain::Job> CommandService::Delete(const base::ContextPtr& ctx,
                                                 const std::string& node_id,
                                                 const ArchiveInput& in) {
  if (!in.Mode.empty() && in.Mode != kDeleteMode) return base::Fail(ErrInvalidMode);
  domain::Job job;
  RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(domain::Node node, getNodeAtVersion(ctx, tx, node_id, in.Version));
    const base::Time now = clock_->Now();
    node.UpdatedAt = now;
    node.Version++;

    ASSIGN_OR_RETURN(std::optional<domain::NodeRuntimeState> stored,
                     optional(tx.NodeRuntimeStates().GetByNode(ctx, node_id)));
    domain::NodeRuntimeState runtime = stored.value_or(domain::NodeRuntimeState{});
    runtime.ID = domain::RuntimeID(node_id);
    runtime.NodeID = node_id;
    runtime.EffectiveStatus = domain::kStatusPendingApply;
    runtime.LastErrorCode = domain::kErrAwaitingDelete;
    runtime.LastErrorMessage = "node deletion scheduled, waiting for agent execution";
    runtime.UpdatedAt = now;
    runtime.Version++;
    job = newJob(domain::kJobNodeDelete, node_id, now);

    RETURN_IF_ERROR(tx.Nodes().Save(ctx, node));
    RETURN_IF_ERROR(tx.NodeRuntimeStates().Save(ctx, runtime));
    return saveJobAndAudit(ctx, tx, job, newAuditLog(domain::kJobNodeDelete, node_id, now));
  }));
  return job;
}

}  // namespace usecase::node
