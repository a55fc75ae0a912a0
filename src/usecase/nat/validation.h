// The bounds and shapes of what the NAT commands accept, checked before anything is written.
// Each check returns a plain error whose text names the field. The addresses and the protocol
// become tokens of a rule line that the host's restore tool reads, so each must stay one token
// of a meaningful kind; the free texts are only stored and shown, and are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace usecase::nat {

inline constexpr size_t kMaxNameChars = 200;      // Unicode characters
inline constexpr size_t kMaxCommentChars = 1000;  // Unicode characters
inline constexpr size_t kMaxPurposeChars = 64;    // Unicode characters
inline constexpr size_t kMaxProtocolBytes = 32;

// "invalid port range" unless both ports lie in 1 to 65535.
base::Status checkPorts(std::int64_t external_port, std::int64_t destination_port);

// The trimmed external address: an IP address, with or without a prefix length
// ("203.0.113.5", "203.0.113.5/32").
base::Status checkExternalIP(std::string_view external_ip);

// The trimmed, lower-cased protocol: one word of ASCII letters, digits, "-" and "_" (a name or
// number the packet filter knows, such as tcp, udp or 132), at most 32 bytes.
base::Status checkProtocol(std::string_view protocol);

// The destination as given (not trimmed): "destination_ip is required", "invalid destination_ip".
base::Status checkDestinationIP(std::string_view destination_ip);

// The trimmed free texts.
base::Status checkName(std::string_view name);
base::Status checkComment(std::string_view comment);
base::Status checkPurpose(std::string_view purpose);

}  // namespace usecase::nat
