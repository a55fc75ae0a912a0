/*
 * Answers reads about the access policy from the store and the host. Preview combines the others:
 * it loads the policy first, asks the host for interfaces, uplinks and subnets in parallel, then
 * derives warnings, rule text and the changed flag from those results. The host ports may be null,
 * in which case their lists are empty and not errors. Nothing is written, and no result is kept
 * between calls.
 */
#include "usecase/network/query_service.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/concurrently.h"
#include "base/strings.h"
#include "storage/repository/errors.h"
#include "usecase/network/access_render.h"
#include "usecase/network/policy.h"

namespace usecase::network {

using base::json::F;
using base::json::Presence;

const base::json::Fields<PreviewResult>& PreviewResult::JsonFields() {
  // Built on the first call and shared by later ones, so handing out a reference is sound.
  static const base::json::Fields<PreviewResult> f = {
      F("policy", &PreviewResult::Policy),
      F("interfaces", &PreviewResult::Interfaces),
      F("allowed_subnets", &PreviewResult::AllowedSubnets),
      F("uplink_interfaces", &PreviewResult::UplinkIfaces),
      F("desired_render", &PreviewResult::DesiredRender),
      F("changed", &PreviewResult::Changed),
      F("warnings", &PreviewResult::Warnings, Presence::kOmitEmpty),
      F("timestamp", &PreviewResult::Timestamp),
  };
  return f;
}

QueryService::QueryService(std::shared_ptr<repository::Store> store,
                           std::shared_ptr<port::NodeHost> nodes,
                           std::shared_ptr<port::AccessHost> access,
                           std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)),
      nodes_(std::move(nodes)),
      access_(std::move(access)),
      clock_(std::move(clock)) {}

base::Result<domain::NetworkAccessPolicy> QueryService::Policy(const base::ContextPtr& ctx) {
  const base::Time now = clock_->Now();
  // Starts from the defaults, so the "not found" case below has nothing to do and a store without
  // a policy still gives a complete answer.
  domain::NetworkAccessPolicy policy = defaultPolicy(now);
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    auto stored = tx.NetworkAccessPolicies().Get(ctx);
    if (stored) {
      // Uses the same `now` as the defaults, here only to fill times the record lacks.
      policy = normalizePolicy(std::move(stored).value(), now);
    } else if (!base::Is(stored.error(), repository::ErrNotFound)) {
      return base::Fail(stored.error());
    }
    return base::Ok();
  }));
  return policy;
}

base::Result<std::vector<domain::NetworkInterface>> QueryService::Interfaces(
    const base::ContextPtr& ctx) {
  if (!access_) return std::vector<domain::NetworkInterface>{};
  ASSIGN_OR_RETURN(std::vector<domain::NetworkInterface> list,
                   access_->ListNetworkInterfaces(ctx, "network-interfaces"));
  // Sorted by name so the answer does not depend on the host's order; interfaces with equal names
  // keep the order they came in.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return list;
}

base::Result<std::vector<std::string>> QueryService::uplinkInterfaces(const base::ContextPtr& ctx) {
  if (!access_) return std::vector<std::string>{};
  ASSIGN_OR_RETURN(std::vector<std::string> names,
                   access_->ListDefaultRouteInterfaces(ctx, "network-default-route-ifaces"));
  // Several default routes can share one interface, so the set folds repeats and sorts the names:
  // "eth1", "eth0 ", "eth0" gives "eth0", "eth1".
  std::set<std::string> uplinks;
  for (const std::string& name : names) {
    std::string trimmed = base::TrimSpaceCopy(name);
    if (!trimmed.empty()) uplinks.insert(std::move(trimmed));
  }
  return std::vector<std::string>(uplinks.begin(), uplinks.end());
}

base::Result<std::vector<std::string>> QueryService::allowedSubnets(const base::ContextPtr& ctx) {
  if (!nodes_) return std::vector<std::string>{};
  ASSIGN_OR_RETURN(std::vector<domain::LiveNode> live,
                   nodes_->ListNodes(ctx, "network-live-subnets"));
  // Asks for parsable prefixes only, since each subnet is placed after "-d" in a rule.
  return eligibleSubnets(live, true);
}

base::Result<PreviewResult> QueryService::Preview(const base::ContextPtr& ctx) {
  PreviewResult out;
  out.Timestamp = clock_->Now();
  // Loaded before the host is asked, so a store error ends the preview without any host call.
  ASSIGN_OR_RETURN(out.Policy, Policy(ctx));
  // The three reads of the host at once; their errors count in this order.
  auto [interfaces, uplinks, subnets] =
      base::Concurrently([&] { return Interfaces(ctx); }, [&] { return uplinkInterfaces(ctx); },
                         [&] { return allowedSubnets(ctx); });
  // Unpacked only after all three reads have finished. If the interface and subnet reads both
  // fail, the caller gets the interface error.
  ASSIGN_OR_RETURN(out.Interfaces, std::move(interfaces));
  ASSIGN_OR_RETURN(out.UplinkIfaces, std::move(uplinks));
  ASSIGN_OR_RETURN(out.AllowedSubnets, std::move(subnets));
  // Needs the policy and both lists, so it has to follow the unpacking. A warning does not stop
  // the preview; the render is still made.
  out.Warnings = previewWarnings(out.Policy, out.AllowedSubnets, out.UplinkIfaces);
  out.DesiredRender = renderDesiredAccess(out.AllowedSubnets, out.Policy);
  // Says that there is something to apply, judged from the policy and the subnets alone; the
  // host's present rules are not compared. A ready policy with no subnets gives false, and a
  // missing uplink in "nat" mode adds a warning without changing this flag.
  out.Changed = !out.AllowedSubnets.empty() && policyReady(out.Policy);
  return out;
}

}  // namespace usecase::network
