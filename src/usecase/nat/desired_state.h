// The desired NAT table. With a NAT host, the host's live DNAT rules are the base and the stored
// rules still waiting to be applied ("pending_apply") are patches on it (live_rules.h); without
// one, the stored rules that are enabled and not archived are the desired state. The desired
// render (render.h) keeps the live table's chains and unmanaged rules. Used by the preview and
// by the "nat.apply" job. The store is read in one read transaction, and the host is asked only
// after it has ended. Store and host errors are returned unchanged; nothing falls back.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/nat_rule.h"
#include "storage/repository/store.h"
#include "usecase/port/host.h"

namespace usecase::nat {

struct DesiredRender {
  std::string Render;
  std::vector<domain::NATRule> Rules;
};

// Every stored rule, archived ones included, in the repository's order; none without a store.
base::Result<std::vector<domain::NATRule>> loadStoredRulesForDesiredState(
    const base::ContextPtr& ctx, repository::Store* store);

// The desired rules, sorted. Asks the host for its live rules ("nat-desired-live"); `now` dates
// the live records.
base::Result<std::vector<domain::NATRule>> BuildDesiredRules(const base::ContextPtr& ctx,
                                                             repository::Store* store,
                                                             port::NATHost* host,
                                                             const base::Time& now);

// The desired rules and their render; with a host, on the live table it reports
// ("nat-desired-render").
base::Result<DesiredRender> BuildDesiredRender(const base::ContextPtr& ctx,
                                               repository::Store* store, port::NATHost* host,
                                               const base::Time& now);

}  // namespace usecase::nat
