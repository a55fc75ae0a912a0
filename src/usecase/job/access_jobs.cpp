#include "usecase/job/access_jobs.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/json_codec.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/network/access_render.h"
#include "usecase/network/policy.h"
#include "usecase/safeguard/pending_changes.h"

namespace usecase::job {
namespace {

using domain::NetworkAccessPolicy;

bool isAccessApply(const domain::Job& job) {
  return job.TargetType == domain::kTargetNetworkAccess &&
         job.JobType == domain::kJobNetworkAccessApply;
}

// Enabled, with an interface and the one scope the dispatcher knows.
bool reapplyEligible(const NetworkAccessPolicy& p) {
  if (!p.Enabled || base::TrimSpace(p.InterfaceName).empty()) return false;
  // A blank scope counts as the known one; another scope makes the policy ineligible, however old
  // its last apply is.
  std::string_view scope = base::TrimSpace(p.Scope);
  return scope.empty() || scope == domain::kScopeAllLiveSSTPRoutes;
}

// Whitespace alone counts as blank; a value with any other character is kept as it is, untrimmed.
void fillIfBlank(std::string& value, std::string_view fallback) {
  if (base::TrimSpace(value).empty()) value = fallback;
}

}  // namespace

// --- the decisions ---

bool appliedSinceChangeAndBoot(const NetworkAccessPolicy& p,
                               const std::optional<base::Time>& boot) {
  // Equal times count as applied, which markNetworkAccessApplied relies on when it sets both to
  // the same moment: changed at 100 and applied at 100 is in force, changed at 101 and applied at
  // 100 is not.
  if (!p.LastAppliedAt || *p.LastAppliedAt < p.UpdatedAt) return false;
  return !boot || *p.LastAppliedAt >= *boot;
}

bool shouldEnqueueStartupNetworkAccessApply(const std::optional<base::Time>& boot,
                                            const NetworkAccessPolicy& p) {
  return reapplyEligible(p) && !appliedSinceChangeAndBoot(p, boot);
}

bool interfaceHasIPv4Prefix(std::string_view prefix, const domain::NetworkInterface& iface) {
  auto wanted = base::IPPrefix::Parse(base::TrimSpace(prefix));
  if (!wanted) return false;
  const base::IPPrefix network = wanted->Masked();
  for (const std::string& cidr : iface.IPv4CIDRs) {
    auto have = base::IPPrefix::Parse(base::TrimSpace(cidr));
    // An address that does not parse is passed over, so it cannot hide a later one that matches.
    if (have && have->Masked() == network) return true;
  }
  return false;
}

bool wifiAPRuntimeNeedsReapply(const std::vector<domain::NetworkInterface>& interfaces,
                               const NetworkAccessPolicy& p) {
  std::string_view name = base::TrimSpace(p.InterfaceName);
  if (!p.Enabled || !network::isWiFiAPMode(p) || name.empty()) return false;
  for (const domain::NetworkInterface& iface : interfaces) {
    if (base::EqualFoldAscii(base::TrimSpace(iface.Name), name)) {
      return !interfaceHasIPv4Prefix(p.WiFiSubnet, iface);
    }
  }
  // An empty interface list ends here too, so a host that answers with no interfaces makes the
  // policy due.
  return true;
}

bool hasInFlightNetworkAccessApplyJob(const std::vector<domain::Job>& jobs, const base::Time& now) {
  for (const domain::Job& job : jobs) {
    if (!isAccessApply(job)) continue;
    if (job.Status == domain::kJobPending) return true;
    // The limit is inclusive: with the window of 600 s, an apply started 600 s ago still blocks
    // and one started 601 s ago does not. A pending job blocks whatever its age.
    if (job.Status == domain::kJobRunning &&
        (!job.StartedAt || now.Sub(*job.StartedAt) <= kNetworkAccessInFlightWindow)) {
      return true;
    }
  }
  return false;
}

bool hasRecentFailedNetworkAccessApplyJob(const std::vector<domain::Job>& jobs,
                                          const base::Time& now,
                                          std::chrono::nanoseconds cooldown) {
  if (cooldown <= std::chrono::nanoseconds::zero()) return false;
  for (const domain::Job& job : jobs) {
    if (!isAccessApply(job) || job.Status != domain::kJobFailed) continue;
    base::Time ref = job.FinishedAt  ? *job.FinishedAt
                     : job.StartedAt ? *job.StartedAt
                                     : job.UpdatedAt;
    // With a cool-down of 30 s, a failure at 100 still blocks at 130 and no longer at 131. One
    // recent failure is enough, wherever it stands in the list.
    if (now.Sub(ref) <= cooldown) return true;
  }
  return false;
}

// The comparison is exact, so the caller trims the type first.
bool nodeJobAffectsLiveSubnets(std::string_view job_type) {
  for (std::string_view t : {domain::kJobNodeCreate, domain::kJobNodeUpdate, domain::kJobNodeDelete,
                             domain::kJobNodeArchive, domain::kJobNodeStart, domain::kJobNodeStop,
                             domain::kJobNodeRestart}) {
    if (job_type == t) return true;
  }
  return false;
}

// Access point mode on " wlan0 " gives "wifi_ap:wlan0"; the other modes give "wlan0".
std::string networkAccessJobTarget(const NetworkAccessPolicy& p) {
  std::string name = base::TrimSpaceCopy(p.InterfaceName);
  if (network::isWiFiAPMode(p)) return std::string(domain::kAccessWiFiAP) + ":" + name;
  return name;
}

// Works on its own copy, so the caller's policy keeps its blanks. Filling a complete policy
// changes nothing, and markNetworkAccessApplied uses that to recognise one.
NetworkAccessPolicy fillApplyDefaults(NetworkAccessPolicy p) {
  fillIfBlank(p.AccessMode, domain::kAccessWired);
  fillIfBlank(p.WiFiCountry, network::kDefaultWiFiCountry);
  if (p.WiFiChannel < 1) p.WiFiChannel = network::kDefaultWiFiChannel;
  fillIfBlank(p.WiFiSubnet, network::kDefaultWiFiSubnet);
  fillIfBlank(p.WiFiDHCPStart, network::kDefaultWiFiDHCPStart);
  fillIfBlank(p.WiFiDHCPEnd, network::kDefaultWiFiDHCPEnd);
  return p;
}

// Takes one line at a time off the front of the text and stops at the first btime line: "cpu 1
// 2\nbtime 1700000000\n" skips the cpu line, splits the next into two fields and gives the Unix
// time 1700000000.
base::Result<base::Time> parseBootTime(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, end));
    // Without a newline the rest of the text was the last line, and emptying it ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with("btime ")) continue;
    std::vector<std::string> fields = base::Fields(line);
    if (fields.size() < 2) return base::Fail("invalid btime line: " + base::Quote(line));
    const std::string& secs = fields[1];
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), n);
    // from_chars stops quietly at the first character that is not part of the number, so "12x"
    // would pass as 12 without the check that everything was consumed.
    if (ec != std::errc() || ptr != secs.data() + secs.size()) {
      return base::Wrap("parse btime seconds", base::Error("invalid number " + base::Quote(secs)));
    }
    return base::Time::FromUnix(n);
  }
  return base::Fail("btime is not found in /proc/stat");
}

base::Result<base::Time> readSystemBootTimeUTC(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Wrap("read " + path, base::Error(std::strerror(errno)));
  // Reads up to the end of the stream instead of asking for the size first, because files under
  // /proc report a size of 0.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Wrap("read " + path, base::Error(std::strerror(errno)));
  return parseBootTime(text);
}

// --- the jobs ---

AccessJobs::AccessJobs(std::shared_ptr<repository::Store> store,
                       std::shared_ptr<port::NodeHost> nodes,
                       std::shared_ptr<port::AccessHost> access,
                       std::shared_ptr<const base::Clock> clock, BootTimeReader boot_time)
    : store_(std::move(store)),
      nodes_(std::move(nodes)),
      access_(std::move(access)),
      clock_(std::move(clock)),
      boot_time_(boot_time ? std::move(boot_time) : [] { return readSystemBootTimeUTC(); }) {}

// Asks the reader on each call and keeps nothing, so a failed reading does not stick.
std::optional<base::Time> AccessJobs::bootTime() const {
  auto boot = boot_time_();
  if (!boot) return std::nullopt;  // unknown: only the policy's own times decide
  return *boot;
}

base::Status AccessJobs::ensureStartupNetworkAccessApply(const base::ContextPtr& ctx) {
  std::optional<NetworkAccessPolicy> policy;
  bool held = false;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    auto stored = tx.NetworkAccessPolicies().Get(ctx);
    if (stored) {
      policy = std::move(stored).value();
      ASSIGN_OR_RETURN(held, safeguard::accessPolicyHeld(ctx, tx, *policy));
    } else if (!base::Is(stored.error(), repository::ErrNotFound)) {
      return base::Fail(stored.error());
    }
    return base::Ok();
  }));
  if (!policy || held) return base::Ok();

  bool due = shouldEnqueueStartupNetworkAccessApply(bootTime(), *policy);
  if (!due && access_) {
    // A host that does not answer only means "no": the next pass asks again.
    auto interfaces = access_->ListNetworkInterfaces(ctx, "startup-network-access-interfaces");
    due = interfaces && wifiAPRuntimeNeedsReapply(*interfaces, *policy);
  }
  if (!due) return base::Ok();
  return store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(std::vector<domain::Job> jobs, tx.Jobs().List(ctx));
    const base::Time now = clock_->Now();
    if (hasInFlightNetworkAccessApplyJob(jobs, now) ||
        hasRecentFailedNetworkAccessApplyJob(jobs, now, kNetworkAccessFailureCooldown)) {
      return base::Ok();
    }
    return enqueueNetworkAccessApplyJob(ctx, tx, now, *policy);
  });
}

base::Result<AppliedAccess> AccessJobs::executeNetworkJob(const base::ContextPtr& ctx,
                                                          const domain::Job& job) {
  if (job.JobType != domain::kJobNetworkAccessApply) {
    return base::Fail("unsupported network job type: " + job.JobType);
  }
  AppliedAccess applied;
  std::int64_t confirm_within_sec = 0;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    auto stored = tx.NetworkAccessPolicies().Get(ctx);
    if (stored) {
      ASSIGN_OR_RETURN(bool held, safeguard::accessPolicyHeld(ctx, tx, *stored));
      if (held) {
        return base::Fail(
            "not applied: the host reverted this access policy because its change was not "
            "confirmed; apply it again (or change it) to put it in force");
      }
      applied.stored_version = stored->Version;
      applied.policy = std::move(stored).value();
    } else if (base::Is(stored.error(), repository::ErrNotFound)) {
      applied.policy = network::defaultPolicy(clock_->Now());
    } else {
      return base::Fail(stored.error());
    }
    ASSIGN_OR_RETURN(confirm_within_sec, safeguard::confirmWithinFor(ctx, tx, job.ID));
    return base::Ok();
  }));
  applied.policy = fillApplyDefaults(std::move(applied.policy));
  if (!nodes_ || !access_) return base::Fail("agent is not configured");

  ASSIGN_OR_RETURN(std::vector<domain::LiveNode> live,
                   nodes_->ListNodes(ctx, job.ID + ":network-live-subnets"));
  const NetworkAccessPolicy& p = applied.policy;
  const domain::AccessApplyRequest request{
      .Enabled = p.Enabled,
      .InterfaceName = p.InterfaceName,
      .AccessMode = p.AccessMode,
      .Mode = p.Mode,
      .WiFiSSID = p.WiFiSSID,
      .WiFiPSK = p.WiFiPSK,
      .WiFiCountry = p.WiFiCountry,
      .WiFiChannel = p.WiFiChannel,
      .WiFiSubnet = p.WiFiSubnet,
      .WiFiDHCPStart = p.WiFiDHCPStart,
      .WiFiDHCPEnd = p.WiFiDHCPEnd,
      .AllowedSubnets = network::eligibleSubnets(live, false),
      .SnapshotBeforeID = job.ID,
      .ConfirmWithinSec = confirm_within_sec,
  };
  ASSIGN_OR_RETURN(domain::AccessApplyOutcome outcome,
                   access_->ApplyNetworkAccess(ctx, job.ID, request));
  applied.revert_at = outcome.RevertAt;
  return applied;
}

base::Status AccessJobs::markNetworkAccessApplied(const base::ContextPtr& ctx, repository::Tx& tx,
                                                  const AppliedAccess& applied) {
  auto stored = tx.NetworkAccessPolicies().Get(ctx);
  // If version 4 was sent and the store now holds 5, the policy is left alone and the job still
  // succeeds. An empty stored_version differs from every number, so a policy first saved during
  // the apply is also kept.
  if (stored) {
    // Changed by the operator while the apply ran: stamping it would overwrite that change.
    if (stored->Version != applied.stored_version) return base::Ok();
    // Nothing new to record: the same complete policy, already in force since its last change
    // and the host's boot. Rewriting it would only move its version under the operator's feet.
    if (base::json::Encode(fillApplyDefaults(*stored)) == base::json::Encode(*stored) &&
        appliedSinceChangeAndBoot(*stored, bootTime())) {
      return base::Ok();
    }
  } else if (!base::Is(stored.error(), repository::ErrNotFound)) {
    return base::Fail(stored.error());
  }
  NetworkAccessPolicy done = applied.policy;
  // One reading of the clock serves both stamps. If UpdatedAt were even slightly later than
  // LastAppliedAt, appliedSinceChangeAndBoot would report the policy as not applied and the next
  // pass would queue it again.
  const base::Time now = clock_->Now();
  done.LastAppliedAt = now;
  done.UpdatedAt = now;
  // Counts on from the version that was read: 4 becomes 5.
  done.Version += 1;
  return tx.NetworkAccessPolicies().Save(ctx, done);
}

base::Status AccessJobs::enqueueNetworkAccessApplyIfNeeded(const base::ContextPtr& ctx,
                                                           repository::Tx& tx,
                                                           const domain::Job& node_job) {
  if (!nodeJobAffectsLiveSubnets(base::TrimSpace(node_job.JobType))) return base::Ok();
  auto policy = tx.NetworkAccessPolicies().Get(ctx);
  if (!policy) {
    return base::Is(policy.error(), repository::ErrNotFound) ? base::Ok()
                                                             : base::Status(policy.error());
  }
  if (!reapplyEligible(*policy)) return base::Ok();
  ASSIGN_OR_RETURN(bool held, safeguard::accessPolicyHeld(ctx, tx, *policy));
  if (held) return base::Ok();
  ASSIGN_OR_RETURN(std::vector<domain::Job> jobs, tx.Jobs().List(ctx));
  const base::Time now = clock_->Now();
  if (hasInFlightNetworkAccessApplyJob(jobs, now)) return base::Ok();
  return enqueueNetworkAccessApplyJob(ctx, tx, now, *policy);
}

// Saves without looking for another apply, so the caller must have checked the job list in the
// same transaction. TargetID is a label only: executeNetworkJob takes the policy from the store,
// not from the job.
base::Status AccessJobs::enqueueNetworkAccessApplyJob(const base::ContextPtr& ctx,
                                                      repository::Tx& tx, const base::Time& now,
                                                      const NetworkAccessPolicy& policy) {
  return tx.Jobs().Save(ctx, domain::Job{.ID = domain::JobID(now),
                                         .JobType = std::string(domain::kJobNetworkAccessApply),
                                         .TargetType = std::string(domain::kTargetNetworkAccess),
                                         .TargetID = networkAccessJobTarget(policy),
                                         .Status = std::string(domain::kJobPending),
                                         .CreatedAt = now,
                                         .UpdatedAt = now,
                                         .Version = 1});
}

}  // namespace usecase::job
