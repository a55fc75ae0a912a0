// Jobs for the dispatcher, audit entries of accepted changes, and host events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_codec.h"
#include "base/time.h"

namespace domain {

// One unit of work for the dispatcher, or the record of a change that needed none.
struct Job {
  std::string ID;
  std::string JobType;
  std::string TargetType;
  std::string TargetID;
  std::string PreviousTargetID;
  std::string PreviousUnitName;
  std::string Status;
  std::string ErrorCode;
  std::string ErrorMessage;
  std::optional<base::Time> StartedAt;
  std::optional<base::Time> FinishedAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::int64_t Version = 0;

  static const base::json::Fields<Job>& JsonFields();
};

// One accepted change, written in the same operation that changes the records.
struct AuditLog {
  std::string ID;
  std::string Action;
  std::string ObjectType;
  std::string ObjectID;
  std::string Result;
  base::Time CreatedAt;
  // Why the change was made, when not by an operator's request (the tunnel watch says so).
  std::string Reason;
  // Who made it (domain/actor.h); empty in entries written before actors were recorded.
  std::string Actor;

  static const base::json::Fields<AuditLog>& JsonFields();
};

// An event of the host or the system; the tunnel watch writes them (source "watch").
struct SystemEvent {
  std::string ID;
  std::string Source;
  std::string Severity;
  std::string EventType;
  std::string Title;
  std::string Message;
  base::Time CreatedAt;
  // The node the event is about; empty for the host's own events (the uplink).
  std::string NodeID;

  static const base::json::Fields<SystemEvent>& JsonFields();
};

// "job_" or "audit_" followed by the time in nanoseconds since the Unix epoch.
std::string JobID(const base::Time& now);
std::string AuditID(const base::Time& now);
// "event_" followed by the time in nanoseconds since the Unix epoch: key order is time order.
std::string EventID(const base::Time& now);
// The failure code of a job type: "node.create" → "node_create_failed".
std::string JobErrorCode(std::string_view job_type);

}  // namespace domain
