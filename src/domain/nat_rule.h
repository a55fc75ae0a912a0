// A DNAT port forward as vpndeck stores it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_codec.h"
#include "base/time.h"

namespace domain {

// Holds every field of LiveNATRule plus the stored bookkeeping, so the two can be compared field
// by field; there is no operator== here.
struct NATRule {
  std::string ID;
  std::string NodeID;
  std::string Name;
  std::string ExternalIP;
  // Ports are plain 64-bit integers starting at 0; this type checks no range.
  std::int64_t ExternalPort = 0;
  std::string Protocol;
  std::string DestinationIP;
  std::int64_t DestinationPort = 0;
  std::string Purpose;
  std::string LifecycleStatus;
  std::string VerificationStatus;
  std::string OriginalExternalIP;
  std::int64_t OriginalExternalPort = 0;
  std::string OriginalProtocol;
  std::string PatchSourceID;
  std::int64_t SortOrder = 0;
  std::string Comment;
  bool Enabled = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  // Optional, so "not set" differs from the zero Time that CreatedAt starts with.
  std::optional<base::Time> DeletedAt;
  std::int64_t Version = 0;

  static const base::json::Fields<NATRule>& JsonFields();
};

}  // namespace domain
