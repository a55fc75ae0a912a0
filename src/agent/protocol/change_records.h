// The records of changes that wait for confirmation. An apply-nat or apply-network-access that
// carries confirm_within_sec is reverted by the agent (its backup loaded again) unless
// confirm-apply names it within that many seconds; get-pending-change tells what waits and how
// the last change that waited ended, so that vpndeck learns of a revert that fired while it was
// away. Both programs use these definitions; members are written in declaration order, and a
// receiver ignores members it does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_codec.h"

namespace protocol {

// The bounds of confirm_within_sec; 0 (or a missing member) means no confirmation.
inline constexpr std::int64_t kMinConfirmWithinSec = 30;
inline constexpr std::int64_t kMaxConfirmWithinSec = 600;

// What kind of change waits ("kind").
inline constexpr std::string_view kChangeNAT = "nat";
inline constexpr std::string_view kChangeNetworkAccess = "network_access";

// How a change that waited ended, or where it stands ("outcome").
inline constexpr std::string_view kOutcomeConfirmed = "confirmed";
inline constexpr std::string_view kOutcomeReverted = "reverted";
inline constexpr std::string_view kOutcomeRevertFailed = "revert_failed";
inline constexpr std::string_view kOutcomeWaiting = "waiting";      // confirm-apply: still waits
inline constexpr std::string_view kOutcomeReverting = "reverting";  // the revert is under way
inline constexpr std::string_view kOutcomeUnknown = "unknown";      // the agent knows no such change

// The payload of confirm-apply: the change to confirm (the apply's snapshot_before_id); empty
// confirms whatever waits.
struct ConfirmApplyPayload {
  std::string change_id;
  static const base::json::Fields<ConfirmApplyPayload>& JsonFields();
};

// The change that waits (get-pending-change).
struct WaitingChange {
  std::string change_id;
  std::string kind;
  std::string armed_at;   // RFC 3339, UTC
  std::string revert_at;  // RFC 3339, UTC
  std::string backup_path;
  std::string state;  // "waiting", or "reverting" once the revert has begun
  static const base::json::Fields<WaitingChange>& JsonFields();
};

// How a change ended (the result of confirm-apply, and the last one of get-pending-change).
struct ChangeOutcome {
  std::string change_id;
  std::string kind;
  std::string outcome;
  std::string at;       // when it ended, RFC 3339, UTC; empty for "waiting" and "unknown"
  std::string message;  // what a failed revert said; left out when empty
  static const base::json::Fields<ChangeOutcome>& JsonFields();
};

// The result of get-pending-change: each member left out when there is none.
struct PendingChangeResult {
  std::optional<WaitingChange> waiting;
  std::optional<ChangeOutcome> last;
  static const base::json::Fields<PendingChangeResult>& JsonFields();
};

// One listening TCP socket of the host (list-listening-ports), from /proc/net/tcp and tcp6.
struct ListeningSocket {
  std::string protocol;  // "tcp" or "tcp6"
  std::string address;   // "0.0.0.0", "::", "127.0.0.53", …
  std::int64_t port = 0;
  bool operator==(const ListeningSocket&) const = default;
  static const base::json::Fields<ListeningSocket>& JsonFields();
};

}  // namespace protocol
