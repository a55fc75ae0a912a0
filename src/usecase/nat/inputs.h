// What the API hands to the NAT commands. Create takes plain values; Update takes optional
// values (absent keeps the stored value, present replaces it, even with the empty text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace usecase::nat {

struct CreateInput {
  std::string NodeID, Name, ExternalIP;
  std::int64_t ExternalPort = 0;
  std::string Protocol, DestinationIP;
  std::int64_t DestinationPort = 0;
  std::string Purpose, Comment;
  bool Enabled = false;
  // Stores a forward that would cut the operator off (safeguard/forward_guard.h) anyway.
  bool Force = false;
};

struct UpdateInput {
  std::int64_t Version = 0;  // the rule's version as the caller last read it (1 for a live rule)
  std::optional<std::string> Name, ExternalIP;
  std::optional<std::int64_t> ExternalPort;
  std::optional<std::string> Protocol, DestinationIP;
  std::optional<std::int64_t> DestinationPort;
  std::optional<std::string> Purpose, Comment;
  std::optional<bool> Enabled;
  bool Force = false;  // as in CreateInput
};

// The mode is accepted for symmetry with the node routes and not used.
struct ArchiveInput {
  std::int64_t Version = 0;
  std::string Mode;
};

}  // namespace usecase::nat
