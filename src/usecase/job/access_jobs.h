// Jobs of target type "network_access" ("network.access.apply") and the dispatcher's own
// re-apply of the access policy. An apply sends the policy (empty values filled with their
// defaults) with the remote subnets of the tunnels that are up right now; its success stamps the
// policy's last_applied_at inside the transaction that records the job's success. The dispatcher
// queues an apply by itself after node jobs that may change the live subnets, and at the start
// of every pass when an enabled policy has not been applied since its last change or the host's
// boot, or when its access point interface has lost its subnet. It never queues one while
// another is in flight, nor (at the start of a pass) within 30 s of a failed one, nor for a
// policy whose change the host reverted because nobody confirmed it (until the operator applies
// or changes it: safeguard/pending_changes.h); such a policy's queued re-applies fail.
//
// Called from the dispatcher's one thread only. Store errors of the queueing paths are returned
// (they end the dispatcher's pass); host errors fail the job, or make the start-of-pass check
// decide "no".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/host_records.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "domain/network_access.h"
#include "storage/repository/store.h"
#include "usecase/port/host.h"

namespace usecase::job {

// A running apply started at most this long ago still counts as in flight; an older one was
// left behind by a vpndeck that stopped during its execution.
inline constexpr std::chrono::seconds kNetworkAccessInFlightWindow{600};
// A failed apply blocks the start-of-pass re-apply for this long.
inline constexpr std::chrono::seconds kNetworkAccessFailureCooldown{30};

// What a network-access job applied: the policy as sent (filled in), and the version of the
// stored policy it was read from (none when no policy was stored).
struct AppliedAccess {
  domain::NetworkAccessPolicy policy;
  std::optional<std::int64_t> stored_version;
  // The apply waits for confirmation until then.
  std::optional<base::Time> revert_at;
};

// The host's boot time; an error when it cannot be told.
using BootTimeReader = std::function<base::Result<base::Time>()>;

class AccessJobs {
 public:
  // Without a node or access host an apply fails with "agent is not configured" and the
  // start-of-pass check does not look at the interfaces. A null `boot_time` reads /proc/stat.
  AccessJobs(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NodeHost> nodes,
             std::shared_ptr<port::AccessHost> access, std::shared_ptr<const base::Clock> clock,
             BootTimeReader boot_time);

  // Runs before every pass; queues in a transaction of its own when it queues at all.
  base::Status ensureStartupNetworkAccessApply(const base::ContextPtr& ctx);
  // Errors: "unsupported network job type: <type>", "agent is not configured", a re-apply
  // refused for a policy that a revert holds back, a store read error, or the host's error
  // (live list or apply).
  base::Result<AppliedAccess> executeNetworkJob(const base::ContextPtr& ctx,
                                                const domain::Job& job);
  // Inside the transaction that records the apply's success: stamps the policy applied
  // (last_applied_at = updated_at = now, version + 1, the filled-in values saved, so a missing
  // policy is created). Leaves the stored policy alone when it changed while the apply ran (the
  // newer policy is applied on the next pass), and when the apply changed nothing: the stored
  // policy already was complete and applied since its last change and the host's boot.
  base::Status markNetworkAccessApplied(const base::ContextPtr& ctx, repository::Tx& tx,
                                        const AppliedAccess& applied);
  // Inside the transaction that records a node job's success.
  base::Status enqueueNetworkAccessApplyIfNeeded(const base::ContextPtr& ctx, repository::Tx& tx,
                                                 const domain::Job& node_job);

 private:
  base::Status enqueueNetworkAccessApplyJob(const base::ContextPtr& ctx, repository::Tx& tx,
                                            const base::Time& now,
                                            const domain::NetworkAccessPolicy& policy);
  std::optional<base::Time> bootTime() const;

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::NodeHost> nodes_;
  std::shared_ptr<port::AccessHost> access_;
  std::shared_ptr<const base::Clock> clock_;
  BootTimeReader boot_time_;
};

// --- the decisions, as pure functions ---

// Enabled, with an interface name and scope "all_live_sstp_routes" (or none), and not applied
// since its last change or (with a known boot time) since the host's boot.
bool shouldEnqueueStartupNetworkAccessApply(const std::optional<base::Time>& boot,
                                            const domain::NetworkAccessPolicy& policy);
// last_applied_at is set and not earlier than updated_at nor (when known) the boot time.
bool appliedSinceChangeAndBoot(const domain::NetworkAccessPolicy& policy,
                               const std::optional<base::Time>& boot);
// An enabled "wifi_ap" policy whose interface is missing (names compared trimmed, ignoring
// case; the first match counts) or does not carry the policy's Wi-Fi subnet.
bool wifiAPRuntimeNeedsReapply(const std::vector<domain::NetworkInterface>& interfaces,
                               const domain::NetworkAccessPolicy& policy);
// One of the interface's addresses, reduced to its network, equals `prefix` reduced the same
// way (10.77.0.1/24 is carried by 10.77.0.9/24, not by 10.77.0.1/16); a prefix that does not
// parse is never carried.
bool interfaceHasIPv4Prefix(std::string_view prefix, const domain::NetworkInterface& iface);
// A "network.access.apply" job that is pending, or running without a start time or started
// within the in-flight window.
bool hasInFlightNetworkAccessApplyJob(const std::vector<domain::Job>& jobs, const base::Time& now);
// A failed "network.access.apply" job whose finish (else start, else update) time is within
// `cooldown` before now; a cool-down of 0 or less never blocks.
bool hasRecentFailedNetworkAccessApplyJob(const std::vector<domain::Job>& jobs,
                                          const base::Time& now, std::chrono::nanoseconds cooldown);
// The node job types that may change the live subnets ("node.check" is not one).
bool nodeJobAffectsLiveSubnets(std::string_view job_type);
// The job's label: the trimmed interface name, after "wifi_ap:" in access point mode.
std::string networkAccessJobTarget(const domain::NetworkAccessPolicy& policy);
// Empty values (after trimming; a channel below 1) filled: access mode "wired", country "US",
// channel 6, the default Wi-Fi subnet and DHCP range. Nothing else changes.
domain::NetworkAccessPolicy fillApplyDefaults(domain::NetworkAccessPolicy policy);

// The boot time from the "btime <seconds>" line of a /proc/stat text. Errors: "btime is not
// found in /proc/stat", "invalid btime line: <quoted line>", "parse btime seconds: <cause>".
base::Result<base::Time> parseBootTime(std::string_view proc_stat);
// Reads `path` (the kernel's "/proc/stat") and parses it; "read <path>: <cause>" when unreadable.
base::Result<base::Time> readSystemBootTimeUTC(const std::string& path = "/proc/stat");

}  // namespace usecase::job
