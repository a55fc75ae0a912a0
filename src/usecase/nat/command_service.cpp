#include "usecase/nat/command_service.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/netaddr.h"
#include "base/strings.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/nat/errors.h"
#include "usecase/nat/live_rules.h"
#include "usecase/nat/render.h"
#include "usecase/nat/validation.h"
#include "usecase/port/backend.h"

namespace usecase::nat {
namespace {

using repository::Tx;

std::string trim(std::string_view s) { return base::TrimSpaceCopy(s); }

bool isNotFound(const base::Error& err) { return base::Is(err, repository::ErrNotFound); }

// The stored status is trimmed before comparing, so surrounding blanks do not make an applied rule
// count as unapplied.
bool wasApplied(const domain::NATRule& r) {
  return base::TrimSpace(r.VerificationStatus) == domain::kVerifyApplied;
}

// The job starts out finished because storing the rule is all the work it stands for; start and
// finish are therefore the same instant. Changing the host is left to a separate apply job.
domain::Job succeededJob(std::string_view job_type, const std::string& rule_id,
                         const base::Time& now) {
  domain::Job job;
  job.ID = domain::JobID(now);
  job.JobType = job_type;
  job.TargetType = domain::kTargetNATRule;
  job.TargetID = rule_id;
  job.Status = domain::kJobSucceeded;
  job.StartedAt = now;
  job.FinishedAt = now;
  job.CreatedAt = now;
  job.UpdatedAt = now;
  job.Version = 1;
  return job;
}

domain::AuditLog audit(std::string_view action, const std::string& rule_id, const base::Time& now) {
  domain::AuditLog entry;
  entry.ID = domain::AuditID(now);
  entry.Action = action;
  entry.ObjectType = domain::kObjectNATRule;
  entry.ObjectID = rule_id;
  entry.Result = domain::kAuditAccepted;
  entry.CreatedAt = now;
  return entry;
}

// The checks of the values that end up in a rule line, on the record about to be stored; what
// it kept of a stored or live rule need only stay one token of its line (new input has passed
// the stricter checks of checkUpdateInput).
base::Status checkRuleTokens(const domain::NATRule& r) {
  RETURN_IF_ERROR(checkPorts(r.ExternalPort, r.DestinationPort));
  RETURN_IF_ERROR(checkProtocolToken(r.Protocol));
  return checkExternalIPToken(r.ExternalIP);
}

// Absent fields keep what the record already has, which for a live rule is what was cloned from
// the host. The caller must run the token checks afterwards, since the result mixes new and kept
// values.
void applyUpdate(domain::NATRule& r, const UpdateInput& in) {
  if (in.Name) r.Name = trim(*in.Name);
  if (in.ExternalIP) r.ExternalIP = trim(*in.ExternalIP);
  if (in.ExternalPort) {
    r.ExternalPort = *in.ExternalPort;
    // The sort order follows the external port, as in Create: moving a forward from 8080 to 9090
    // also moves its place in the order to 9090.
    r.SortOrder = *in.ExternalPort;
  }
  if (in.Protocol) r.Protocol = base::AsciiLower(base::TrimSpace(*in.Protocol));
  if (in.DestinationIP) r.DestinationIP = trim(*in.DestinationIP);
  if (in.DestinationPort) r.DestinationPort = *in.DestinationPort;
  if (in.Purpose) r.Purpose = trim(*in.Purpose);
  if (in.Comment) r.Comment = trim(*in.Comment);
  if (in.Enabled) r.Enabled = *in.Enabled;
  // Runs even when the request has no protocol, so a blank one, whether sent or already stored,
  // becomes "tcp" as it does in Create.
  if (r.Protocol.empty()) r.Protocol = "tcp";
}

}  // namespace

domain::NATRule cloneAsPatch(const domain::NATRule& live, const std::string& live_id,
                             const base::Time& now) {
  // Starting from a full copy keeps node, destination, texts and sort order. The status fields are
  // copied too, so the callers must set them afterwards.
  domain::NATRule patch = live;
  patch.ID = "nat_patch_" + std::to_string(now.UnixNano());
  patch.PatchSourceID = live_id;
  patch.CreatedAt = now;
  patch.UpdatedAt = now;
  patch.DeletedAt.reset();
  patch.Version = 1;
  // The three original fields are filled as one set, with the address deciding whether a set
  // exists. Update clones before it applies the input, so a live forward on 8080 that is moved to
  // 9090 still records 8080 here.
  if (patch.OriginalExternalIP.empty()) {
    patch.OriginalExternalIP = live.ExternalIP;
    patch.OriginalExternalPort = live.ExternalPort;
    patch.OriginalProtocol = live.Protocol;
  }
  return patch;
}

// Must stay in step with keepReplacedBinding: these are the conditions under which that function's
// result depends on before_live. In all other cases the caller can skip a host call.
bool needsLiveCheck(const domain::NATRule& changed, const domain::NATRule& before) {
  return !wasApplied(before) && !hasOriginalBinding(before) &&
         bindingKeyOf(changed) != bindingKeyOf(before);
}

void keepReplacedBinding(domain::NATRule& changed, const domain::NATRule& before,
                         bool before_live) {
  const bool moved = bindingKeyOf(changed) != bindingKeyOf(before);
  // Say a rule applied on port 8080 moves to 9090: it was applied and moved, so 8080 becomes the
  // original. If it moves on to 9191 before an apply, it is unapplied but has an original, so keep
  // is false and 8080 stays. Recording 9090 instead would lose track of the forward the host still
  // holds.
  const bool keep = wasApplied(before) ? (moved || hasOriginalBinding(before))
                                       : (moved && !hasOriginalBinding(before) && before_live);
  if (!keep) return;
  changed.OriginalExternalIP = before.ExternalIP;
  changed.OriginalExternalPort = before.ExternalPort;
  changed.OriginalProtocol = before.Protocol;
}

CommandService::CommandService(std::shared_ptr<repository::Store> store,
                               std::shared_ptr<port::NATHost> nat_host,
                               std::shared_ptr<port::NodeHost> node_host,
                               std::shared_ptr<const base::Clock> clock,
                               std::shared_ptr<port::ChangeNotices> notices,
                               std::shared_ptr<safeguard::ForwardGuard> guard)
    : store_(std::move(store)),
      nat_host_(std::move(nat_host)),
      node_host_(std::move(node_host)),
      clock_(std::move(clock)),
      notices_(std::move(notices)),
      guard_(std::move(guard)) {}

base::Result<domain::Job> CommandService::Create(const base::ContextPtr& ctx,
                                                 const CreateInput& in) {
  const std::string node_id = trim(in.NodeID);
  if (node_id.empty()) return base::Fail("node_id is required");
  RETURN_IF_ERROR(checkCreateInput(in));
  RETURN_IF_ERROR(validateDestination(ctx, node_id, in.DestinationIP));

  const base::Time now = clock_->Now();
  domain::NATRule r;
  r.ID = "nat_patch_" + std::to_string(now.UnixNano());
  r.NodeID = node_id;
  r.Name = trim(in.Name);
  r.ExternalIP = trim(in.ExternalIP);
  r.ExternalPort = in.ExternalPort;
  r.Protocol = base::AsciiLower(base::TrimSpace(in.Protocol));
  if (r.Protocol.empty()) r.Protocol = "tcp";
  r.DestinationIP = trim(in.DestinationIP);
  r.DestinationPort = in.DestinationPort;
  r.Purpose = trim(in.Purpose);
  r.Comment = trim(in.Comment);
  r.SortOrder = in.ExternalPort;
  r.Enabled = in.Enabled;
  r.LifecycleStatus = domain::kRuleActive;
  r.VerificationStatus = domain::kVerifyPendingApply;
  r.CreatedAt = now;
  r.UpdatedAt = now;
  r.Version = 1;
  if (guard_) RETURN_IF_ERROR(guard_->Check(ctx, r, in.Force));

  domain::Job job = succeededJob(domain::kJobNATCreate, r.ID, now);
  RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) -> base::Status {
    RETURN_IF_ERROR(tx.NATRules().Save(ctx, r));
    RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
    return tx.AuditLogs().Save(ctx, audit(domain::kJobNATCreate, r.ID, now));
  }));
  port::NotifyChange(notices_.get(), port::snapshot_reason::kNATCreate, true);
  return job;
}

base::Result<domain::Job> CommandService::Update(const base::ContextPtr& ctx, const std::string& id,
                                                 const UpdateInput& in) {
  ASSIGN_OR_RETURN(ResolvedRule before, resolveRule(ctx, id));
  if (in.Version != before.Rule.Version) return base::Fail(ErrVersionMismatch);
  RETURN_IF_ERROR(checkUpdateInput(in));

  const base::Time now = clock_->Now();
  domain::NATRule r = before.Rule;
  if (before.Live) {
    r = cloneAsPatch(before.Rule, id, now);
  } else {
    r.UpdatedAt = now;
    r.Version++;
  }
  applyUpdate(r, in);
  RETURN_IF_ERROR(checkRuleTokens(r));
  RETURN_IF_ERROR(validateDestination(ctx, r.NodeID, r.DestinationIP));
  // A forward that catches what it caught before is not checked again: renaming or commenting a
  // forward stored with "force" needs no second "force".
  const bool catches_anew = isRendered(r) && (!isRendered(before.Rule) ||
                                              bindingKeyOf(r) != bindingKeyOf(before.Rule));
  if (guard_ && catches_anew) RETURN_IF_ERROR(guard_->Check(ctx, r, in.Force));
  keepReplacedBinding(r, before.Rule,
                      needsLiveCheck(r, before.Rule) && bindingIsLive(ctx, before.Rule));
  r.VerificationStatus = domain::kVerifyPendingApply;
  return commit(ctx, before, r, domain::kJobNATUpdate, now);
}

base::Result<domain::Job> CommandService::Archive(const base::ContextPtr& ctx,
                                                  const std::string& id, const ArchiveInput& in) {
  ASSIGN_OR_RETURN(ResolvedRule before, resolveRule(ctx, id));
  if (in.Version != before.Rule.Version) return base::Fail(ErrVersionMismatch);

  const base::Time now = clock_->Now();
  domain::NATRule r = before.Rule;
  if (before.Live) {
    r = cloneAsPatch(before.Rule, id, now);
  } else {
    r.UpdatedAt = now;
    r.Version++;
  }
  r.LifecycleStatus = domain::kRuleArchived;
  r.VerificationStatus = domain::kVerifyPendingApply;
  r.Enabled = false;
  r.DeletedAt = now;
  // Archiving leaves the binding alone, so before_live cannot affect the outcome and no host call
  // is needed. An applied rule that still carries an older original gets its current binding there
  // instead, which is the one to remove.
  keepReplacedBinding(r, before.Rule, false);
  return commit(ctx, before, r, domain::kJobNATArchive, now);
}

base::Result<domain::Job> CommandService::commit(const base::ContextPtr& ctx,
                                                 const ResolvedRule& before,
                                                 const domain::NATRule& changed,
                                                 std::string_view job_type, const base::Time& now) {
  domain::Job job = succeededJob(job_type, changed.ID, now);
  RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) -> base::Status {
    // A live rule is stored under a fresh patch id, so there is no earlier stored version to
    // compare.
    if (!before.Live) {
      // The decision above was made on what was read before; it stands only on that version.
      auto current = tx.NATRules().Get(ctx, before.Rule.ID);
      // A rule that vanished since it was read is reported with the same error as an unknown id;
      // other store errors pass through.
      if (!current)
        return base::Fail(isNotFound(current.error()) ? ErrRuleNotFound : current.error());
      // If two callers both read version 3, the first stores 4 and the second stops here instead
      // of overwriting it.
      if (current->Version != before.Rule.Version) return base::Fail(ErrVersionMismatch);
    }
    RETURN_IF_ERROR(tx.NATRules().Save(ctx, changed));
    RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
    return tx.AuditLogs().Save(ctx, audit(job_type, changed.ID, now));
  }));
  // The job types of these changes are their snapshot reasons: "nat.update", "nat.archive".
  port::NotifyChange(notices_.get(), job_type, true);
  return job;
}

// The store is searched first and wins over the host. The Live flag in the result decides whether
// the callers raise the version or clone a patch.
base::Result<CommandService::ResolvedRule> CommandService::resolveRule(const base::ContextPtr& ctx,
                                                                       const std::string& id) {
  std::optional<domain::NATRule> stored;
  RETURN_IF_ERROR(store_->View(ctx, [&](Tx& tx) -> base::Status {
    auto r = tx.NATRules().Get(ctx, id);
    if (r) {
      stored = std::move(r).value();
      return base::Ok();
    }
    // Not found counts as success here so that the search can go on to the host; any other store
    // error ends it.
    return isNotFound(r.error()) ? base::Ok() : base::Status(r.error());
  }));
  if (stored) return ResolvedRule{std::move(*stored), false};
  if (!nat_host_) return base::Fail(ErrRuleNotFound);

  ASSIGN_OR_RETURN(std::vector<domain::LiveNATRule> live,
                   nat_host_->ListNATRules(ctx, "nat-resolve-live"));
  for (const domain::LiveNATRule& l : live) {
    // Synthetic ids are not stored, so each live rule's id is computed again and compared with the
    // requested one.
    if (syntheticLiveRuleID(l) != id) continue;
    // Without the node list the rule simply has no node.
    std::vector<domain::LiveNode> nodes;
    if (node_host_) {
      if (auto listed = node_host_->ListNodes(ctx, "nat-resolve-nodes"); listed) {
        nodes = std::move(listed).value();
      }
    }
    return ResolvedRule{
        liveRuleRecord(l, clock_->Now(), node::SubnetOwners(nodes).OwnerOf(l.DestinationIP)),
        true};
  }
  return base::Fail(ErrRuleNotFound);
}

// A non-blank subnet on the stored route wins, and only without one is the host asked. Unlike in
// resolveRule, a failed node listing is an error here, because no destination can be checked
// without a subnet.
base::Result<std::string> CommandService::resolveNodeSubnet(const base::ContextPtr& ctx,
                                                            const std::string& node_id) {
  if (node_id.empty()) return base::Fail("node_id is required");
  std::optional<std::string> stored_subnet;
  std::optional<base::Error> node_missing;
  RETURN_IF_ERROR(store_->View(ctx, [&](Tx& tx) -> base::Status {
    auto node = tx.NodeAggregates().Load(ctx, node_id);
    if (!node) {
      if (!isNotFound(node.error())) return base::Fail(node.error());
      // The store's error is set aside, since a node unknown to the store may still be listed by
      // the host. It is returned at the end if that fails too.
      node_missing = node.error();
      return base::Ok();
    }
    if (node->route && !base::TrimSpace(node->route->RemoteSubnet).empty()) {
      stored_subnet = node->route->RemoteSubnet;
    }
    return base::Ok();
  }));
  if (stored_subnet) return *stored_subnet;
  if (node_host_) {
    ASSIGN_OR_RETURN(std::vector<domain::LiveNode> nodes,
                     node_host_->ListNodes(ctx, node_id + ":resolve-subnet"));
    for (const domain::LiveNode& n : nodes) {
      if (n.NodeID == node_id && !base::TrimSpace(n.RemoteSubnet).empty()) return n.RemoteSubnet;
    }
  }
  if (node_missing) return base::Fail(*node_missing);
  return base::Fail(repository::ErrNotFound);
}

base::Status CommandService::validateDestination(const base::ContextPtr& ctx,
                                                 const std::string& node_id,
                                                 const std::string& destination_ip) {
  // The address format is checked first, so a malformed one fails before any store or host read.
  RETURN_IF_ERROR(checkDestinationIP(destination_ip));
  ASSIGN_OR_RETURN(std::string subnet, resolveNodeSubnet(ctx, node_id));
  auto prefix = base::IPPrefix::Parse(subnet);
  if (!prefix) return base::Fail("invalid node route subnet");
  if (!prefix->Contains(*base::IPAddr::Parse(destination_ip))) {
    return base::Fail("destination_ip is outside node subnet");
  }
  return base::Ok();
}

bool CommandService::bindingIsLive(const base::ContextPtr& ctx, const domain::NATRule& rule) {
  if (!nat_host_) return false;
  auto live = nat_host_->ListNATRules(ctx, "nat-resolve-live");
  // Not knowing is taken as live: dropping a forward that is not there costs nothing, keeping
  // one the operator moved away would leave it open.
  if (!live) return true;
  const std::string key = bindingKeyOf(rule);
  for (const domain::LiveNATRule& l : *live) {
    if (natRuleBindingKey(l.ExternalIP, l.ExternalPort, l.Protocol) == key) return true;
  }
  return false;
}

}  // namespace usecase::nat
