// The bookkeeping of changes applied with confirmation, inside the transactions of the commands
// and the dispatcher that make them. A change is recorded "queued" with its apply job, becomes
// "waiting" once the host has loaded it (until its revert time), and goes when it is confirmed
// or the host reverts it (usecase/job/revert_watch.h). One change waits at a time: while one is
// recorded, every apply and rollback is refused with ErrChangeWaiting, since the host reverts a
// change by loading what it replaced and would undo any later change with it.
//
// After an access change was reverted, the dispatcher's own re-applies leave the access policy
// alone until the operator applies it again or changes it: re-applying it by itself would undo
// the revert. Pure functions over a transaction; store errors are returned unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "domain/network_access.h"
#include "domain/pending_change.h"
#include "storage/repository/store.h"

namespace usecase::safeguard {

// "only one change may wait for confirmation at a time", wrapped in what waits: an apply or
// rollback queued while a change is recorded (the API answers 409 "conflict").
extern const base::Error ErrChangeWaiting;
// "no change to confirm", wrapped in why: nothing waits, the change has not reached the host
// yet, or the host has reverted it already (409 "conflict").
extern const base::Error ErrNothingToConfirm;

// "confirm_within_sec must be between 30 and 600" (the API answers 400).
extern const base::Error ErrBadConfirmWindow;

// ErrBadConfirmWindow unless 30 to 600.
base::Status checkConfirmWithin(std::int64_t confirm_within_sec);

// The kind of change an apply job makes: "nat" for "nat.apply", "network_access" for
// "network.access.apply", empty for any other job.
std::string changeKindOf(const domain::Job& job);

// The recorded change, if any.
base::Result<std::optional<domain::PendingChange>> currentChange(const base::ContextPtr& ctx,
                                                                 repository::Tx& tx);

// Inside the transaction that queues the apply or rollback `job`: refuses while a change is
// recorded; with `confirm_within_sec` (checked) records `job`'s change as queued.
base::Status reserveChange(const base::ContextPtr& ctx, repository::Tx& tx,
                           const domain::Job& job, std::optional<std::int64_t> confirm_within_sec,
                           const base::Time& now);

// How long the host is to wait for the confirmation of `job`'s change; 0 without one.
base::Result<std::int64_t> confirmWithinFor(const base::ContextPtr& ctx, repository::Tx& tx,
                                            const std::string& job_id);

// Inside the transaction that records the success of `job_id`: its change now waits until
// `revert_at`. A host that loaded the change without holding it for confirmation (no revert
// time) leaves nothing to wait for: the record goes, and the text says so (empty otherwise).
base::Result<std::string> startWaiting(const base::ContextPtr& ctx, repository::Tx& tx,
                                       const std::string& job_id,
                                       const std::optional<base::Time>& revert_at);

// True while a change is loaded on the host and waits for confirmation.
base::Result<bool> changeWaitsOnHost(const base::ContextPtr& ctx, repository::Tx& tx);

// True when the host's last revert holds `policy` back from the dispatcher's own re-applies.
base::Result<bool> accessPolicyHeld(const base::ContextPtr& ctx, repository::Tx& tx,
                                    const domain::NetworkAccessPolicy& policy);
// The operator applies the access policy again: the dispatcher may re-apply it from now on.
base::Status releaseAccessHold(const base::ContextPtr& ctx, repository::Tx& tx);

}  // namespace usecase::safeguard
