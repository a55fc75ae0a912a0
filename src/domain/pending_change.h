// A port forward table or access policy applied with confirmation, as vpndeck keeps track of it:
// from its queueing (with the apply job) until the operator confirms it or the host reverts it,
// and the last revert the host made. One change waits at a time. The same JSON form serves the
// store and the API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_codec.h"
#include "base/time.h"

namespace domain {

// Kind of a change ("kind"): what its revert puts back.
inline constexpr std::string_view kChangeNAT = "nat";
inline constexpr std::string_view kChangeNetworkAccess = "network_access";

// PendingChange status: the apply job has not reached the host yet, or the host has loaded the
// change and reverts it at revert_at unless confirmed.
inline constexpr std::string_view kChangeQueued = "queued";
inline constexpr std::string_view kChangeWaiting = "waiting";

// The jobs and audit actions of the host's reverts, and the audit action of a confirmation.
inline constexpr std::string_view kJobNATRevert = "nat.revert";
inline constexpr std::string_view kJobNetworkAccessRevert = "network.access.revert";
inline constexpr std::string_view kAuditChangeConfirm = "system.confirm";

// ChangeRevert outcome.
inline constexpr std::string_view kRevertDone = "reverted";
inline constexpr std::string_view kRevertFailed = "revert_failed";

// The system events of a revert.
inline constexpr std::string_view kEventSourceConfirm = "confirm";
inline constexpr std::string_view kEventChangeReverted = "change_reverted";
inline constexpr std::string_view kEventChangeRevertFailed = "change_revert_failed";

struct PendingChange {
  std::string JobID;    // the apply job; the host knows the change by this id
  std::string JobType;  // "nat.apply" or "network.access.apply"
  std::string Kind;     // kChangeNAT or kChangeNetworkAccess
  std::string Status;   // kChangeQueued or kChangeWaiting
  std::int64_t ConfirmWithinSec = 0;
  base::Time CreatedAt;
  std::optional<base::Time> RevertAt;  // set once the host has loaded the change

  static const base::json::Fields<PendingChange>& JsonFields();
};

// A change the host reverted because nobody confirmed it in time.
struct ChangeRevert {
  std::string JobID;          // the revert's job ("nat.revert", "network.access.revert")
  std::string RevertedJobID;  // the apply it undid
  std::string Kind;
  std::string Outcome;  // kRevertDone or kRevertFailed
  base::Time RevertedAt;
  std::string Message;  // why the revert failed
  // An access change: the version of the stored policy that the dispatcher's own re-applies
  // leave alone, so that a reverted policy does not come back by itself (0: none).
  std::int64_t HeldPolicyVersion = 0;

  static const base::json::Fields<ChangeRevert>& JsonFields();
};

// What GET /api/v1/system/pending-change answers.
struct PendingChangeView {
  std::optional<PendingChange> Change;    // null when nothing waits
  std::int64_t SecondsLeft = 0;           // until revert_at; 0 while queued
  std::optional<ChangeRevert> LastRevert;  // null before the first revert
  base::Time Now;

  static const base::json::Fields<PendingChangeView>& JsonFields();
};

// What POST /api/v1/system/actions/confirm answers.
struct ConfirmedChange {
  std::string JobID;
  std::string Kind;
  base::Time ConfirmedAt;

  static const base::json::Fields<ConfirmedChange>& JsonFields();
};

}  // namespace domain
