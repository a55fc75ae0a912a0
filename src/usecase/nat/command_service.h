// The port forward commands: create, change and archive single forwards as stored patches
// ("pending_apply") that the next NAT apply folds into the host's table. A forward that exists
// only on the host (a live rule, known by its synthetic id) can be changed or archived too: the
// command then stores a new patch that replaces it. Each command writes the rule, a job already
// "succeeded" and an "accepted" audit entry in one store transaction, all sharing one instant
// in their ids, and never changes the host; it asks the host only to resolve a live rule, a
// node's subnet or whether a binding is live, always outside the transaction. A command that
// fails writes nothing. Safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "domain/nat_rule.h"
#include "storage/repository/store.h"
#include "usecase/nat/inputs.h"
#include "usecase/port/change_notices.h"
#include "usecase/port/host.h"
#include "usecase/safeguard/forward_guard.h"

namespace usecase::nat {

class CommandService {
 public:
  // Either host may be null: no live rule is then resolved and no live subnet looked up.
  // `notices` (may be null) hears of every change stored: a snapshot and its (already
  // succeeded) job.
  // `guard` (may be null: no forward is refused) checks every forward a create or an update
  // would make catch traffic.
  CommandService(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NATHost> nat_host,
                 std::shared_ptr<port::NodeHost> node_host,
                 std::shared_ptr<const base::Clock> clock,
                 std::shared_ptr<port::ChangeNotices> notices = nullptr,
                 std::shared_ptr<safeguard::ForwardGuard> guard = nullptr);

  // Errors: "node_id is required", a destination or field check (validation.h), the guard's
  // refusal ("forward refused: …") unless the input forces it,
  // "invalid node route subnet", "destination_ip is outside node subnet", the store's not-found
  // error when the node or its subnet is unknown, a host or store error (a binding another
  // active rule holds is refused by the store).
  base::Result<domain::Job> Create(const base::ContextPtr& ctx, const CreateInput& in);
  // `id` is a stored rule's id or a live rule's synthetic id. Errors: ErrRuleNotFound,
  // ErrVersionMismatch, the checks of Create, a host or store error.
  base::Result<domain::Job> Update(const base::ContextPtr& ctx, const std::string& id,
                                   const UpdateInput& in);
  // Stores the rule archived, disabled and "pending_apply"; the next apply removes its forward.
  // Errors: ErrRuleNotFound, ErrVersionMismatch, a host or store error.
  base::Result<domain::Job> Archive(const base::ContextPtr& ctx, const std::string& id,
                                    const ArchiveInput& in);

 private:
  struct ResolvedRule {
    domain::NATRule Rule;
    bool Live = false;
  };

  base::Result<ResolvedRule> resolveRule(const base::ContextPtr& ctx, const std::string& id);
  base::Result<std::string> resolveNodeSubnet(const base::ContextPtr& ctx,
                                              const std::string& node_id);
  base::Status validateDestination(const base::ContextPtr& ctx, const std::string& node_id,
                                   const std::string& destination_ip);
  // Whether the host's table has a forward with the rule's binding; true when the host cannot
  // say, false without a host.
  bool bindingIsLive(const base::ContextPtr& ctx, const domain::NATRule& rule);
  // Records `changed` (made from `before`) with its "succeeded" job and audit entry. A stored
  // rule must still be at `before`'s version.
  base::Result<domain::Job> commit(const base::ContextPtr& ctx, const ResolvedRule& before,
                                   const domain::NATRule& changed, std::string_view job_type,
                                   const base::Time& now);

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::NATHost> nat_host_;
  std::shared_ptr<port::NodeHost> node_host_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<port::ChangeNotices> notices_;
  std::shared_ptr<safeguard::ForwardGuard> guard_;
};

// A live rule turned into a new stored patch at `now`: id "nat_patch_<now ns>", patch source the
// live id, version 1, and its current binding kept as the original binding unless it has one.
domain::NATRule cloneAsPatch(const domain::NATRule& live, const std::string& live_id,
                             const base::Time& now);

// Keeps in `changed` the binding it replaces on the host, so that the next apply removes the old
// forward. `before` is the rule as it was (stored, or the live record just cloned):
// - applied before: its own binding is what the host holds, so it becomes the original binding
//   whenever the rule carries one or its binding changes;
// - not applied, without an original binding: its binding becomes the original when the binding
//   changes and `before_live` (the host has a forward with that binding).
// Otherwise the original binding stays as it is.
void keepReplacedBinding(domain::NATRule& changed, const domain::NATRule& before, bool before_live);
// Whether keepReplacedBinding needs to know if `before`'s binding is live.
bool needsLiveCheck(const domain::NATRule& changed, const domain::NATRule& before);

}  // namespace usecase::nat
