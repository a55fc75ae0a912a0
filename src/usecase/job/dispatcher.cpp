#include "usecase/job/dispatcher.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/job/node_render.h"

namespace usecase::job {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The agent's answer is stored on the job and shown by the API, which never shows a password.
// An agent error is not expected to echo the unit text, but if one ever does the password must
// not travel on; the cause chain is kept whenever there is nothing to hide.
base::Error RedactSecret(const base::Error& err, std::string_view secret) {
  if (secret.empty()) return err;
  std::string text = err.Text();
  if (text.find(secret) == std::string::npos) return err;
  return base::Error(base::ReplaceAll(text, secret, "[redacted]"));
}

bool IsNodeDeleteOrArchive(std::string_view type) {
  return type == domain::kJobNodeDelete || type == domain::kJobNodeArchive;
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<repository::JobRepository> jobs,
                       std::shared_ptr<repository::NodeRepository> nodes,
                       std::shared_ptr<repository::NodeServiceRepository> services,
                       std::shared_ptr<repository::NodeRouteRepository> routes,
                       std::shared_ptr<repository::MonitorPolicyRepository> monitorPolicies,
                       std::shared_ptr<repository::NATRuleRepository> natRules,
                       std::shared_ptr<repository::NetworkAccessPolicyRepository> accessPolicies,
                       std::shared_ptr<repository::NodeRuntimeStateRepository> runtimeStates,
                       std::shared_ptr<agentclient::Client> agent,
                       std::chrono::milliseconds interval, std::shared_ptr<const base::Clock> clock,
                       std::shared_ptr<const base::Logger> logger)
    : jobs_(std::move(jobs)),
      nodes_(std::move(nodes)),
      services_(std::move(services)),
      routes_(std::move(routes)),
      monitorPolicies_(std::move(monitorPolicies)),
      natRules_(std::move(natRules)),
      accessPolicies_(std::move(accessPolicies)),
      runtimeStates_(std::move(runtimeStates)),
      agent_(std::move(agent)),
      interval_(std::max(interval, std::chrono::milliseconds(1))),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()),
      logger_(logger ? std::move(logger) : std::make_shared<base::Logger>()) {}

void Dispatcher::Wake() {
  {
    std::lock_guard lock(signal_->mu);
    signal_->wake = true;
  }
  signal_->cv.notify_all();
}

base::Status Dispatcher::Run(const base::ContextPtr& ctx) {
  if (!agent_) return base::Ok();
  std::shared_ptr<Signal> sig = signal_;
  {
    std::lock_guard lock(sig->mu);
    sig->stop = false;
  }
  // The wait below sleeps on the signal's condition variable, so the context's end must reach
  // it. The callback holds the signal itself: it may still run after Run has returned.
  base::Context::CallbackId callback = ctx->OnCancel([sig] {
    {
      std::lock_guard lock(sig->mu);
      sig->stop = true;
    }
    sig->cv.notify_all();
  });
  struct Unregister {
    const base::ContextPtr& ctx;
    base::Context::CallbackId id;
    ~Unregister() { ctx->RemoveCallback(id); }
  } unregister{ctx, callback};

  SteadyClock::time_point nextTick = SteadyClock::now() + interval_;
  while (true) {
    base::Status st = pass(ctx);
    if (!st && !ctx->Done()) {
      logger_->Error("dispatcher pass failed", {{"err", st.error()}});
      return st;
    }

    std::unique_lock lock(sig->mu);
    while (true) {
      if (sig->stop) return base::Ok();
      if (sig->wake) break;
      SteadyClock::time_point now = SteadyClock::now();
      if (now >= nextTick) {
        // Ticks missed during a long pass collapse into this one; the rhythm keeps its phase.
        while (nextTick <= now) nextTick += interval_;
        break;
      }
      sig->cv.wait_until(lock, nextTick);
    }
  }
}

base::Status Dispatcher::pass(const base::ContextPtr& ctx) {
  {
    // A Wake that arrives from here on asks for one more pass after this one.
    std::lock_guard lock(signal_->mu);
    signal_->wake = false;
  }
  RETURN_IF_ERROR(ensureStartupNetworkAccessApply(ctx));
  return DispatchPending(ctx);
}

base::Status Dispatcher::DispatchPending(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(std::vector<domain::Job> all, jobs_->List(ctx));
  std::vector<domain::Job> pending;
  for (domain::Job& job : all) {
    if (job.Status != domain::kJobPending) continue;
    if (job.TargetType == domain::kTargetNode || job.TargetType == domain::kTargetNATRuleset ||
        job.TargetType == domain::kTargetNetworkAccess) {
      pending.push_back(std::move(job));
    }
  }
  std::stable_sort(pending.begin(), pending.end(), [](const domain::Job& a, const domain::Job& b) {
    return a.CreatedAt < b.CreatedAt;
  });
  for (domain::Job& job : pending) {
    RETURN_IF_ERROR(dispatchOne(ctx, std::move(job)));
  }
  return base::Ok();
}

base::Status Dispatcher::dispatchOne(const base::ContextPtr& ctx, domain::Job job) {
  base::Time started = clock_->Now();
  job.Status = std::string(domain::kJobRunning);
  job.StartedAt = started;
  job.UpdatedAt = started;
  job.Version += 1;
  RETURN_IF_ERROR(jobs_->Save(ctx, job));

  base::Result<protocol::NodeStatusResult> executed = executeJob(ctx, job);
  std::optional<base::Error> failure;
  if (!executed) failure = executed.error();

  base::Time finished = clock_->Now();
  job.FinishedAt = finished;
  job.UpdatedAt = finished;
  job.Version += 1;

  const bool nodeJob = job.TargetType == domain::kTargetNode;
  const bool nodeDelete = nodeJob && base::TrimSpace(job.JobType) == domain::kJobNodeDelete;
  if (!failure && nodeDelete) {
    if (base::Status st = cleanupDeletedNode(ctx, job.TargetID); !st) failure = st.error();
  }

  if (failure) {
    job.Status = std::string(domain::kJobFailed);
    job.ErrorCode = domain::JobErrorCode(job.JobType);
    job.ErrorMessage = failure->Text();
    if (nodeJob) (void)markRuntimeFailure(ctx, job.TargetID, *failure);
    logger_->Warn("job failed", {{"job_id", job.ID},
                                 {"job_type", job.JobType},
                                 {"error_code", job.ErrorCode},
                                 {"err", job.ErrorMessage}});
    return jobs_->Save(ctx, job);
  }

  job.Status = std::string(domain::kJobSucceeded);
  job.ErrorCode.clear();
  job.ErrorMessage.clear();
  RETURN_IF_ERROR(jobs_->Save(ctx, job));
  logger_->Info("job succeeded", {{"job_id", job.ID}, {"job_type", job.JobType}});

  if (nodeJob) {
    if (!nodeDelete) {
      RETURN_IF_ERROR(markRuntimeSuccess(ctx, job.TargetID, job.JobType, *executed));
    }
    return enqueueNetworkAccessApplyIfNeeded(ctx, job);
  }
  if (job.TargetType == domain::kTargetNATRuleset) return markNATApplySuccess(ctx, job.JobType);
  return base::Ok();
}

base::Result<protocol::NodeStatusResult> Dispatcher::executeJob(const base::ContextPtr& ctx,
                                                                const domain::Job& job) {
  if (job.TargetType == domain::kTargetNetworkAccess) {
    RETURN_IF_ERROR(executeNetworkJob(ctx, job));
    return protocol::NodeStatusResult{};
  }
  if (job.TargetType == domain::kTargetNATRuleset) {
    RETURN_IF_ERROR(executeNATJob(ctx, job));
    return protocol::NodeStatusResult{};
  }
  return executeNodeJob(ctx, job);
}

base::Result<protocol::NodeStatusResult> Dispatcher::executeNodeJob(const base::ContextPtr& ctx,
                                                                    const domain::Job& job) {
  std::string type = base::TrimSpaceCopy(job.JobType);

  ASSIGN_OR_RETURN(domain::Node node, nodes_->Get(ctx, job.TargetID));

  domain::NodeService service;
  if (auto got = services_->GetByNode(ctx, job.TargetID); got) {
    service = std::move(got).value();
  } else if (base::Is(got.error(), repository::ErrNotFound) && IsNodeDeleteOrArchive(type)) {
    // Removing a node that never got a service still has to reach the unit its code names.
    service.SystemdUnitName = fallbackUnitNameFromCode(node.Code);
  } else {
    return base::Fail(got.error());
  }

  domain::NodeRoute route;
  if (auto got = routes_->GetByNode(ctx, job.TargetID); got) {
    route = std::move(got).value();
  } else if (!base::Is(got.error(), repository::ErrNotFound)) {
    return base::Fail(got.error());
  }

  std::string agentNodeID = canonicalAgentNodeID(node.ID, node.Code, service.SystemdUnitName);
  std::string previousAgentNodeID;
  if (std::string_view previous = base::TrimSpace(job.PreviousTargetID); !previous.empty()) {
    previousAgentNodeID = canonicalAgentNodeID(previous, previous, job.PreviousUnitName);
  }

  std::string unitText = renderUnit(node, service, route);
  std::string monitorText = renderMonitor(node);

  if (!agent_) return base::Fail("agent is not configured");

  const std::string& unitName = service.SystemdUnitName;
  base::Result<protocol::NodeStatusResult> result =
      base::Error("unsupported job type: " + job.JobType);
  if (type == domain::kJobNodeCreate || type == domain::kJobNodeUpdate) {
    if (std::optional<std::string> field = unsafeUnitField(node, route)) {
      return base::Fail("node " + *field +
                        " is not a single word without quotes, backslashes or control characters");
    }
  }
  if (type == domain::kJobNodeCreate) {
    result = agent_->CreateNode(ctx, job.ID, agentNodeID, unitName, unitText, route.RemoteSubnet,
                                route.RemoteGateway, monitorText);
  } else if (type == domain::kJobNodeUpdate) {
    protocol::UpdateNodePayload payload{
        .node_id = agentNodeID,
        .unit_name = unitName,
        .previous_node_id = previousAgentNodeID,
        .previous_unit_name = job.PreviousUnitName,
        .unit_render = unitText,
        .route = {.remote_subnet = route.RemoteSubnet, .remote_gateway = route.RemoteGateway},
        .monitor_config_render = monitorText,
    };
    result = agent_->UpdateNode(ctx, job.ID, payload);
  } else if (IsNodeDeleteOrArchive(type)) {
    result = agent_->DeleteNode(ctx, job.ID, agentNodeID, unitName);
  } else if (type == domain::kJobNodeStart) {
    result = agent_->ControlNodeService(ctx, job.ID, agentNodeID, unitName, "start");
  } else if (type == domain::kJobNodeStop) {
    result = agent_->ControlNodeService(ctx, job.ID, agentNodeID, unitName, "stop");
  } else if (type == domain::kJobNodeRestart) {
    result = agent_->ControlNodeService(ctx, job.ID, agentNodeID, unitName, "restart");
  } else if (type == domain::kJobNodeCheck) {
    result = agent_->RunNodeCheck(ctx, job.ID, agentNodeID, unitName);
  }
  if (!result) return base::Fail(RedactSecret(result.error(), base::TrimSpace(node.Password)));
  return result;
}

base::Result<domain::NodeRuntimeState> Dispatcher::loadRuntime(const base::ContextPtr& ctx,
                                                               const std::string& nodeID) {
  auto got = runtimeStates_->GetByNode(ctx, nodeID);
  if (got) return got;
  if (!base::Is(got.error(), repository::ErrNotFound)) return base::Fail(got.error());
  domain::NodeRuntimeState fresh;
  fresh.ID = nodeID + std::string(domain::kRuntimeIDSuffix);
  fresh.NodeID = nodeID;
  fresh.Version = 0;
  return fresh;
}

base::Status Dispatcher::markRuntimeSuccess(const base::ContextPtr& ctx, const std::string& nodeID,
                                            const std::string& jobType,
                                            const protocol::NodeStatusResult& result) {
  ASSIGN_OR_RETURN(domain::NodeRuntimeState state, loadRuntime(ctx, nodeID));
  base::Time now = clock_->Now();
  state.SystemdState = result.systemd_state;
  state.EffectiveStatus = deriveRuntimeStatus(jobType, result);
  state.RoutePresentActual = result.route_present_actual;
  if (!result.ppp_interface.empty()) state.PPPInterface = result.ppp_interface;
  state.LastErrorCode.clear();
  state.LastErrorMessage.clear();
  state.LastSeenAt = now;
  state.LastSuccessAt = now;
  state.UpdatedAt = now;
  state.Version += 1;
  return runtimeStates_->Save(ctx, state);
}

base::Status Dispatcher::markRuntimeFailure(const base::ContextPtr& ctx, const std::string& nodeID,
                                            const base::Error& cause) {
  // A job whose node is gone must not leave a runtime record behind for a node that no longer
  // exists; such a record would only be picked up by a later node of the same id.
  if (auto node = nodes_->Get(ctx, nodeID); !node) {
    if (base::Is(node.error(), repository::ErrNotFound)) return base::Ok();
    return base::Fail(node.error());
  }
  ASSIGN_OR_RETURN(domain::NodeRuntimeState state, loadRuntime(ctx, nodeID));
  base::Time now = clock_->Now();
  state.EffectiveStatus = std::string(domain::kStatusError);
  state.LastErrorCode = std::string(domain::kErrAgentApplyFailed);
  state.LastErrorMessage = cause.Text();
  state.LastSeenAt = now;
  state.UpdatedAt = now;
  state.Version += 1;
  return runtimeStates_->Save(ctx, state);
}

base::Status Dispatcher::cleanupDeletedNode(const base::ContextPtr& ctx,
                                            const std::string& nodeID) {
  if (monitorPolicies_) RETURN_IF_ERROR(monitorPolicies_->DeleteByNode(ctx, nodeID));
  if (routes_) RETURN_IF_ERROR(routes_->DeleteByNode(ctx, nodeID));
  if (services_) RETURN_IF_ERROR(services_->DeleteByNode(ctx, nodeID));
  if (runtimeStates_) RETURN_IF_ERROR(runtimeStates_->DeleteByNode(ctx, nodeID));
  if (nodes_) RETURN_IF_ERROR(nodes_->Delete(ctx, nodeID));
  return base::Ok();
}

// --- NAT and network-access jobs: the seam ---------------------------------------------------
//
// What belongs here: at the start of every pass, queue a "network.access.apply" job when an
// enabled policy has not been applied since its last change or the host's boot, or when the
// access point interface lost its address; carry out "nat.apply" / "nat.rollback" (render the
// desired table, send apply-nat or rollback-nat, then mark the stored rules) and
// "network.access.apply" (collect the live subnets, send apply-network-access, stamp the
// policy); and after node jobs that change tunnels queue a re-apply of the policy. Until that
// is built, the jobs fail with a message that says so, and nothing is queued.

base::Status Dispatcher::ensureStartupNetworkAccessApply(const base::ContextPtr& /*ctx*/) {
  return base::Ok();
}

base::Status Dispatcher::executeNATJob(const base::ContextPtr& /*ctx*/, const domain::Job& job) {
  if (job.JobType == domain::kJobNATApply || job.JobType == domain::kJobNATRollback) {
    return base::Fail("job type " + job.JobType + " is not supported by this build yet");
  }
  return base::Fail("unsupported nat job type: " + job.JobType);
}

base::Status Dispatcher::executeNetworkJob(const base::ContextPtr& /*ctx*/,
                                           const domain::Job& job) {
  if (job.JobType == domain::kJobNetworkAccessApply) {
    return base::Fail("job type " + job.JobType + " is not supported by this build yet");
  }
  return base::Fail("unsupported network job type: " + job.JobType);
}

base::Status Dispatcher::markNATApplySuccess(const base::ContextPtr& /*ctx*/,
                                             const std::string& /*jobType*/) {
  // Unreachable while NAT jobs always fail; kept so the success path has its place.
  return base::Ok();
}

base::Status Dispatcher::enqueueNetworkAccessApplyIfNeeded(const base::ContextPtr& /*ctx*/,
                                                           const domain::Job& /*nodeJob*/) {
  return base::Ok();
}

}  // namespace usecase::job
