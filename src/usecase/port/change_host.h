// What vpndeck needs of the host for changes that wait for confirmation and for the guard on
// port forwards: confirm the change that waits, ask what waits and how the last change that
// waited ended, and list the host's listening sockets. The agent client implements both over
// the agent's socket; tests give fakes. Calls follow the rules of host.h (the request's context,
// a request id the agent echoes, errors reaching the caller unchanged; safe for concurrent use).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "usecase/port/host.h"

namespace usecase::port {

// The change the host holds until it is confirmed.
struct HostWaitingChange {
  std::string ChangeID;  // the apply job's id
  std::string Kind;      // "nat" or "network_access"
  std::optional<base::Time> RevertAt;
  bool Reverting = false;  // the revert has begun
};

// How a change that waited ended on the host, or where it stands.
struct HostChangeOutcome {
  std::string ChangeID;
  std::string Kind;
  // "confirmed", "reverted", "revert_failed", "waiting" (another change waits), "reverting",
  // "unknown" (the host knows no such change).
  std::string Outcome;
  std::optional<base::Time> At;
  std::string Message;
};

struct HostPendingChange {
  std::optional<HostWaitingChange> Waiting;
  std::optional<HostChangeOutcome> Last;
};

class ChangeHost {
 public:
  virtual ~ChangeHost() = default;
  // Confirms `change_id` if it waits; otherwise the outcome tells what became of it.
  virtual base::Result<HostChangeOutcome> ConfirmApply(const Ctx& ctx,
                                                       const std::string& request_id,
                                                       const std::string& change_id) = 0;
  virtual base::Result<HostPendingChange> GetPendingChange(const Ctx& ctx,
                                                           const std::string& request_id) = 0;
};

// One listening TCP socket of the host.
struct ListeningSocket {
  std::string Protocol;  // "tcp" or "tcp6"
  std::string Address;   // "0.0.0.0", "::", "127.0.0.53", …
  std::int64_t Port = 0;
  bool operator==(const ListeningSocket&) const = default;
};

class ListenerHost {
 public:
  virtual ~ListenerHost() = default;
  virtual base::Result<std::vector<ListeningSocket>> ListListeningPorts(
      const Ctx& ctx, const std::string& request_id) = 0;
};

}  // namespace usecase::port
