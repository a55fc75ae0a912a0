#include "usecase/node/command_service.h"

#include <utility>

#include "base/strings.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/node/errors.h"
#include "usecase/node/identifiers.h"
#include "usecase/node/validation.h"

namespace usecase::node {
namespace {

constexpr std::string_view kArchiveMode = "archive";
constexpr std::string_view kDeleteMode = "delete";

bool IsNotFound(const base::Error& err) { return base::Is(err, repository::ErrNotFound); }

std::string Trim(std::string_view s) { return base::TrimSpaceCopy(s); }

template <class T>
std::string CompanionID(std::string_view nodeID, T suffix) {
  return std::string(nodeID) + std::string(suffix);
}

// The settings a monitor policy starts from when the caller gives none.
domain::MonitorPolicy MonitorTemplate(const base::Time& now) {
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

domain::NodeService ServiceTemplate(std::string_view generationSource, const base::Time& now) {
  domain::NodeService s;
  s.DesiredState = domain::kDesiredRunning;
  s.StartupPolicy = domain::kStartupEnabled;
  s.UnitTemplateVersion = domain::kTemplateUI;
  s.GenerationSource = generationSource;
  s.CreatedAt = now;
  s.UpdatedAt = now;
  return s;
}

// Reads an optional companion record: a value, std::nullopt for not-found, or the store error.
template <class T>
base::Result<std::optional<T>> Optional(base::Result<T> r) {
  if (r) return std::optional<T>(std::move(r).value());
  if (IsNotFound(r.error())) return std::optional<T>();
  return base::Fail(r.error());
}

// Every present field of an update, as Create checks it (the route's families are checked once
// the stored route is known).
base::Status checkUpdateInput(const UpdateInput& in) {
  auto check = [](const std::optional<std::string>& value, auto fn) -> base::Status {
    return value ? fn(base::TrimSpace(*value)) : base::Ok();
  };
  auto text = [](std::string_view field, size_t max) {
    return [field, max](std::string_view v) { return checkTextLength(field, v, max); };
  };
  RETURN_IF_ERROR(check(in.DisplayName, text("display_name", kMaxDisplayNameChars)));
  RETURN_IF_ERROR(check(in.Description, text("description", kMaxDescriptionChars)));
  RETURN_IF_ERROR(check(in.Host, checkHost));
  RETURN_IF_ERROR(check(in.Username, checkUsername));
  RETURN_IF_ERROR(check(in.Password, checkPassword));
  if (in.Route) {
    RETURN_IF_ERROR(check(in.Route->RemoteSubnet, checkRemoteSubnet));
    RETURN_IF_ERROR(check(in.Route->RemoteGateway, checkRemoteGateway));
  }
  return base::Ok();
}

}  // namespace

CommandService::CommandService(std::shared_ptr<repository::NodeRepository> nodes,
                               std::shared_ptr<repository::NodeServiceRepository> services,
                               std::shared_ptr<repository::NodeRouteRepository> routes,
                               std::shared_ptr<repository::NodeRuntimeStateRepository> runtimes,
                               std::shared_ptr<repository::MonitorPolicyRepository> monitors,
                               std::shared_ptr<repository::NATRuleRepository> natRules,
                               std::shared_ptr<repository::JobRepository> jobs,
                               std::shared_ptr<repository::AuditLogRepository> audits,
                               std::shared_ptr<const base::Clock> clock)
    : nodes_(std::move(nodes)),
      services_(std::move(services)),
      routes_(std::move(routes)),
      runtimes_(std::move(runtimes)),
      monitors_(std::move(monitors)),
      natRules_(std::move(natRules)),
      jobs_(std::move(jobs)),
      audits_(std::move(audits)),
      clock_(std::move(clock)) {}

base::Result<domain::Job> CommandService::Create(const base::ContextPtr& ctx,
                                                 const CreateInput& in) {
  const std::string code = normalizeRequestedCode(in.Code);
  const std::string nodeID = canonicalNodeIDFromCode(code);
  if (code.empty() || base::TrimSpace(in.DisplayName).empty() || base::TrimSpace(in.Host).empty()) {
    return base::Fail("code, display_name and host are required");
  }
  // The user name default is decided before trimming: a name of blanks is kept (empty).
  const std::string username = in.Username.empty() ? "admin" : Trim(in.Username);
  const std::string host = Trim(in.Host);
  const std::string password = Trim(in.Password);
  const std::string subnet = Trim(in.Route.RemoteSubnet);
  const std::string gateway = Trim(in.Route.RemoteGateway);
  RETURN_IF_ERROR(checkCode(code));
  RETURN_IF_ERROR(
      checkTextLength("display_name", base::TrimSpace(in.DisplayName), kMaxDisplayNameChars));
  RETURN_IF_ERROR(checkHost(host));
  RETURN_IF_ERROR(checkUsername(username));
  RETURN_IF_ERROR(checkPassword(password));
  RETURN_IF_ERROR(
      checkTextLength("description", base::TrimSpace(in.Description), kMaxDescriptionChars));
  RETURN_IF_ERROR(checkRemoteSubnet(subnet));
  RETURN_IF_ERROR(checkRemoteGateway(gateway));
  RETURN_IF_ERROR(checkRouteFamilies(subnet, gateway));
  RETURN_IF_ERROR(
      checkTextLength("route_apply_mode", in.Route.RouteApplyMode, kMaxRouteApplyModeChars));

  auto existing = nodes_->Get(ctx, nodeID);
  if (existing) return base::Fail(ErrAlreadyExists);
  if (!IsNotFound(existing.error())) return base::Fail(existing.error());

  CreateMonitorInput monitor = in.Monitor;
  if (monitor.BaseIntervalSec == 0) monitor.BaseIntervalSec = 300;
  if (monitor.MaxRestartAttempts == 0) monitor.MaxRestartAttempts = 3;
  if (!monitor.DNSCheckEnabled && !monitor.TCPCheckEnabled && !monitor.RouteCheckEnabled) {
    monitor.DNSCheckEnabled = monitor.TCPCheckEnabled = monitor.RouteCheckEnabled = true;
  }
  const base::Time now = clock_->Now();

  domain::Node node;
  node.ID = nodeID;
  node.Code = code;
  node.DisplayName = Trim(in.DisplayName);
  node.Host = host;
  node.SSTPPort = in.SSTPPort == 0 ? 443 : in.SSTPPort;
  node.Username = username;
  node.Password = password;
  node.Description = Trim(in.Description);
  node.MonitorEnabled = monitor.Enabled;
  node.LifecycleStatus = domain::kNodePlanned;
  node.SourceOfTruthStatus = domain::kSourceUIDesiredState;
  node.NATEnabled = true;
  node.UIManaged = true;
  node.CreatedAt = node.UpdatedAt = now;
  node.Version = 1;

  domain::NodeService service = ServiceTemplate(domain::kGenPanelCreate, now);
  service.ID = CompanionID(nodeID, domain::kServiceIDSuffix);
  service.NodeID = nodeID;
  service.SystemdUnitName = systemdUnitNameFromCode(code);
  service.Version = 1;

  domain::NodeRoute route;
  route.ID = CompanionID(nodeID, domain::kRouteIDSuffix);
  route.NodeID = nodeID;
  route.RemoteSubnet = subnet;
  route.RemoteGateway = gateway;
  route.RouteApplyMode = in.Route.RouteApplyMode.empty()
                             ? std::string(domain::kRouteServiceExecStartPost)
                             : in.Route.RouteApplyMode;
  route.RoutePresentExpected = !subnet.empty();
  route.CreatedAt = route.UpdatedAt = now;
  route.Version = 1;

  domain::NodeRuntimeState runtime;
  runtime.ID = CompanionID(nodeID, domain::kRuntimeIDSuffix);
  runtime.NodeID = nodeID;
  runtime.SystemdState = domain::kSystemdUnknown;
  runtime.EffectiveStatus = domain::kStatusPendingApply;
  runtime.LastErrorCode = domain::kErrAwaitingApply;
  runtime.LastErrorMessage = "desired state created, waiting for agent execution";
  runtime.UpdatedAt = now;
  runtime.Version = 1;

  domain::MonitorPolicy policy = MonitorTemplate(now);
  policy.ID = CompanionID(nodeID, domain::kMonitorIDSuffix);
  policy.NodeID = nodeID;
  policy.Enabled = monitor.Enabled;
  policy.BaseIntervalSec = monitor.BaseIntervalSec;
  policy.MaxRestartAttempts = monitor.MaxRestartAttempts;
  policy.DNSCheckEnabled = monitor.DNSCheckEnabled;
  policy.TCPCheckEnabled = monitor.TCPCheckEnabled;
  policy.RouteCheckEnabled = monitor.RouteCheckEnabled;
  policy.Version = 1;

  const domain::Job job = newJob(domain::kJobNodeCreate, nodeID, now);
  const domain::AuditLog entry = newAuditLog(domain::kJobNodeCreate, nodeID, now);

  auto save = [&]() -> base::Status {
    RETURN_IF_ERROR(nodes_->Save(ctx, node));
    RETURN_IF_ERROR(services_->Save(ctx, service));
    if (!subnet.empty()) RETURN_IF_ERROR(routes_->Save(ctx, route));
    RETURN_IF_ERROR(runtimes_->Save(ctx, runtime));
    RETURN_IF_ERROR(monitors_->Save(ctx, policy));
    return SaveJobAndAudit(ctx, job, entry);
  };
  if (auto st = save(); !st) {
    UndoCreate(ctx, nodeID);
    return base::Fail(st.error());
  }
  return job;
}

void CommandService::UndoCreate(const base::ContextPtr&, const std::string& nodeID) {
  // The undo runs even when the request's context has ended (a client that went away is the
  // likeliest cause of a failed save), so that no half-created node is left behind.
  const base::ContextPtr undo = base::Context::Background();
  (void)monitors_->DeleteByNode(undo, nodeID);
  (void)runtimes_->DeleteByNode(undo, nodeID);
  (void)routes_->DeleteByNode(undo, nodeID);
  (void)services_->DeleteByNode(undo, nodeID);
  (void)nodes_->Delete(undo, nodeID);
}

base::Result<domain::Job> CommandService::Update(const base::ContextPtr& ctx,
                                                 const std::string& nodeID, const UpdateInput& in) {
  ASSIGN_OR_RETURN(domain::Node node, GetNodeAtVersion(ctx, nodeID, in.Version));
  RETURN_IF_ERROR(checkUpdateInput(in));

  const std::string& oldID = nodeID;
  std::string code = node.Code;
  std::string newNodeID = oldID;
  if (in.Code) {
    code = normalizeRequestedCode(*in.Code);
    if (code.empty()) return base::Fail("code is required");
    RETURN_IF_ERROR(checkCode(code));
    newNodeID = canonicalNodeIDFromCode(code);
    if (newNodeID != oldID) {
      auto taken = nodes_->Get(ctx, newNodeID);
      if (taken) return base::Fail(ErrAlreadyExists);
      if (!IsNotFound(taken.error())) return base::Fail(taken.error());
    }
  }
  const bool rename = newNodeID != oldID;
  const base::Time now = clock_->Now();

  ASSIGN_OR_RETURN(std::optional<domain::NodeService> storedService,
                   Optional(services_->GetByNode(ctx, oldID)));
  // A record made here is new, so it starts at version 0 and is saved at 1 like any new one.
  domain::NodeService service =
      storedService.value_or(ServiceTemplate(domain::kGenPanelUpdate, now));
  const std::string oldUnitName = storedService ? storedService->SystemdUnitName : "";

  if (in.DisplayName) node.DisplayName = Trim(*in.DisplayName);
  if (in.Description) node.Description = Trim(*in.Description);
  if (in.Host) node.Host = Trim(*in.Host);
  if (in.Password) node.Password = Trim(*in.Password);
  if (in.Username) {
    node.Username = Trim(*in.Username);
    if (node.Username.empty()) node.Username = "admin";
  }
  if (in.SSTPPort) node.SSTPPort = *in.SSTPPort > 0 ? *in.SSTPPort : 443;
  node.ID = newNodeID;
  node.Code = code;
  node.UpdatedAt = now;
  node.Version++;

  ASSIGN_OR_RETURN(std::optional<domain::NodeRoute> storedRoute,
                   Optional(routes_->GetByNode(ctx, oldID)));
  domain::NodeRoute route;
  if (storedRoute) {
    route = *storedRoute;
  } else {
    route.ID = CompanionID(newNodeID, domain::kRouteIDSuffix);
    route.CreatedAt = now;
  }
  const bool routeTouched = in.Route.has_value() || rename;
  if (routeTouched) {
    route.ID = CompanionID(newNodeID, domain::kRouteIDSuffix);
    route.NodeID = newNodeID;
    if (in.Route && in.Route->RemoteSubnet) {
      route.RemoteSubnet = Trim(*in.Route->RemoteSubnet);
      route.RoutePresentExpected = !route.RemoteSubnet.empty();
    }
    if (in.Route && in.Route->RemoteGateway) route.RemoteGateway = Trim(*in.Route->RemoteGateway);
    route.RouteApplyMode = domain::kRouteServiceExecStartPost;
    route.UpdatedAt = now;
    route.Version++;
  }
  if (in.Route) RETURN_IF_ERROR(checkRouteFamilies(route.RemoteSubnet, route.RemoteGateway));
  const bool writeRoute =
      routeTouched ? !base::TrimSpace(route.RemoteSubnet).empty() : storedRoute.has_value();

  ASSIGN_OR_RETURN(std::optional<domain::MonitorPolicy> storedPolicy,
                   Optional(monitors_->GetByNode(ctx, oldID)));
  domain::MonitorPolicy policy = storedPolicy.value_or(MonitorTemplate(now));
  const bool policyTouched = in.Monitor.has_value() || rename;
  if (policyTouched) {
    policy.ID = CompanionID(newNodeID, domain::kMonitorIDSuffix);
    policy.NodeID = newNodeID;
    if (in.Monitor && in.Monitor->Enabled) {
      policy.Enabled = node.MonitorEnabled = *in.Monitor->Enabled;
    }
    if (in.Monitor && in.Monitor->BaseIntervalSec) {
      policy.BaseIntervalSec = *in.Monitor->BaseIntervalSec;
    }
    policy.UpdatedAt = now;
    policy.Version++;
  }
  const bool writePolicy = policyTouched || storedPolicy.has_value();

  ASSIGN_OR_RETURN(std::optional<domain::NodeRuntimeState> storedRuntime,
                   Optional(runtimes_->GetByNode(ctx, oldID)));
  domain::NodeRuntimeState runtime = storedRuntime.value_or(domain::NodeRuntimeState{});
  runtime.ID = CompanionID(newNodeID, domain::kRuntimeIDSuffix);
  runtime.NodeID = newNodeID;
  runtime.EffectiveStatus = domain::kStatusPendingApply;
  runtime.LastErrorCode = domain::kErrAwaitingApply;
  runtime.LastErrorMessage = "desired state updated, waiting for agent execution";
  runtime.UpdatedAt = now;
  runtime.Version++;

  service.ID = CompanionID(newNodeID, domain::kServiceIDSuffix);
  service.NodeID = newNodeID;
  service.SystemdUnitName = systemdUnitNameFromCode(code);
  service.UpdatedAt = now;
  service.Version++;

  domain::Job job = newJob(domain::kJobNodeUpdate, newNodeID, now);
  job.PreviousTargetID = oldID;
  job.PreviousUnitName = oldUnitName;
  const domain::AuditLog entry = newAuditLog(domain::kJobNodeUpdate, newNodeID, now);

  // The record under the new id is written before the old one is deleted, so a failure never
  // loses the node. Companions under the old id go first where a unique index (unit name,
  // subnet) would otherwise refuse the new record.
  RETURN_IF_ERROR(nodes_->Save(ctx, node));
  if (rename) RETURN_IF_ERROR(nodes_->Delete(ctx, oldID));
  if (rename && storedService) RETURN_IF_ERROR(services_->DeleteByNode(ctx, oldID));
  RETURN_IF_ERROR(services_->Save(ctx, service));
  // A stored route that is not written again (its subnet was cleared) is removed rather than
  // left behind: kept, it would still be rendered and, after a rename, orphaned under the old id.
  if (storedRoute && (rename || !writeRoute)) RETURN_IF_ERROR(routes_->DeleteByNode(ctx, oldID));
  if (writeRoute) RETURN_IF_ERROR(routes_->Save(ctx, route));
  if (rename && storedPolicy && writePolicy) {
    RETURN_IF_ERROR(monitors_->DeleteByNode(ctx, oldID));
  }
  if (writePolicy) RETURN_IF_ERROR(monitors_->Save(ctx, policy));
  if (rename && storedRuntime) RETURN_IF_ERROR(runtimes_->DeleteByNode(ctx, oldID));
  RETURN_IF_ERROR(runtimes_->Save(ctx, runtime));
  if (rename && natRules_) {
    ASSIGN_OR_RETURN(std::vector<domain::NATRule> rules, natRules_->List(ctx));
    for (domain::NATRule& rule : rules) {
      if (rule.NodeID != oldID) continue;
      rule.NodeID = newNodeID;
      rule.UpdatedAt = now;
      rule.Version++;
      RETURN_IF_ERROR(natRules_->Save(ctx, rule));
    }
  }
  RETURN_IF_ERROR(SaveJobAndAudit(ctx, job, entry));
  return job;
}

base::Result<domain::Job> CommandService::Archive(const base::ContextPtr& ctx,
                                                  const std::string& nodeID,
                                                  const ArchiveInput& in) {
  if (!in.Mode.empty() && in.Mode != kArchiveMode) return base::Fail(ErrInvalidMode);
  ASSIGN_OR_RETURN(domain::Node node, GetNodeAtVersion(ctx, nodeID, in.Version));
  const base::Time now = clock_->Now();
  node.LifecycleStatus = domain::kNodeArchived;
  node.UpdatedAt = now;
  node.DeletedAt = now;
  node.Version++;

  ASSIGN_OR_RETURN(std::optional<domain::NodeRuntimeState> runtime,
                   Optional(runtimes_->GetByNode(ctx, nodeID)));
  if (runtime) {
    runtime->EffectiveStatus = domain::kStatusArchived;
    runtime->LastErrorCode = domain::kErrArchived;
    runtime->LastErrorMessage = "node archived from panel";
    runtime->UpdatedAt = now;
    runtime->Version++;
  }
  const domain::Job job = newJob(domain::kJobNodeArchive, nodeID, now);
  const domain::AuditLog entry = newAuditLog(domain::kJobNodeArchive, nodeID, now);

  RETURN_IF_ERROR(nodes_->Save(ctx, node));
  if (runtime) RETURN_IF_ERROR(runtimes_->Save(ctx, *runtime));
  RETURN_IF_ERROR(SaveJobAndAudit(ctx, job, entry));
  return job;
}

base::Result<domain::Job> CommandService::Delete(const base::ContextPtr& ctx,
                                                 const std::string& nodeID,
                                                 const ArchiveInput& in) {
  if (!in.Mode.empty() && in.Mode != kDeleteMode) return base::Fail(ErrInvalidMode);
  ASSIGN_OR_RETURN(domain::Node node, GetNodeAtVersion(ctx, nodeID, in.Version));
  const base::Time now = clock_->Now();
  node.UpdatedAt = now;
  node.Version++;

  ASSIGN_OR_RETURN(std::optional<domain::NodeRuntimeState> stored,
                   Optional(runtimes_->GetByNode(ctx, nodeID)));
  domain::NodeRuntimeState runtime = stored.value_or(domain::NodeRuntimeState{});
  runtime.ID = CompanionID(nodeID, domain::kRuntimeIDSuffix);
  runtime.NodeID = nodeID;
  runtime.EffectiveStatus = domain::kStatusPendingApply;
  runtime.LastErrorCode = domain::kErrAwaitingDelete;
  runtime.LastErrorMessage = "node deletion scheduled, waiting for agent execution";
  runtime.UpdatedAt = now;
  runtime.Version++;

  const domain::Job job = newJob(domain::kJobNodeDelete, nodeID, now);
  const domain::AuditLog entry = newAuditLog(domain::kJobNodeDelete, nodeID, now);

  RETURN_IF_ERROR(nodes_->Save(ctx, node));
  RETURN_IF_ERROR(runtimes_->Save(ctx, runtime));
  RETURN_IF_ERROR(SaveJobAndAudit(ctx, job, entry));
  return job;
}

base::Result<domain::Node> CommandService::GetNodeAtVersion(const base::ContextPtr& ctx,
                                                            const std::string& nodeID,
                                                            std::int64_t version) {
  ASSIGN_OR_RETURN(domain::Node node, nodes_->Get(ctx, nodeID));
  if (node.Version != version) return base::Fail(ErrVersionMismatch);
  return node;
}

base::Status CommandService::SaveJobAndAudit(const base::ContextPtr& ctx, const domain::Job& job,
                                             const domain::AuditLog& entry) {
  RETURN_IF_ERROR(jobs_->Save(ctx, job));
  return audits_->Save(ctx, entry);
}

}  // namespace usecase::node
