// The bounds and shapes of what the NAT commands accept, checked before anything is written.
// Each check returns a plain error whose text names the field. The addresses and the protocol
// become tokens of a rule line that the host's restore tool reads, so each must stay one token
// of a meaningful kind; the free texts are only stored and shown, and are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "usecase/nat/inputs.h"

namespace usecase::nat {

inline constexpr size_t kMaxNameChars = 200;      // Unicode characters
inline constexpr size_t kMaxCommentChars = 1000;  // Unicode characters
inline constexpr size_t kMaxPurposeChars = 64;    // Unicode characters
inline constexpr size_t kMaxProtocolBytes = 32;

// "invalid port range" unless both ports lie in 1 to 65535.
base::Status checkPorts(std::int64_t external_port, std::int64_t destination_port);

// What a rule that is stored already, or read from the host's live table, must hold to be
// rendered: the trimmed external address an IP address with or without a prefix length, and the
// lower-cased protocol one word of ASCII letters, digits, "-" and "_", at most 32 bytes. Rules
// written before the stricter checks below, and live rules (whose protocol may be a number),
// keep passing these, so they can still be changed and archived.
base::Status checkExternalIPToken(std::string_view external_ip);
base::Status checkProtocolToken(std::string_view protocol);

// What new input may hold (a create, and each field an update sets), since the rule must load
// into the host's IPv4 `nat` table as a DNAT port forward:
// - the trimmed external address: an IPv4 address, with or without a prefix length
//   ("203.0.113.5", "203.0.113.5/32");
// - the trimmed, lower-cased protocol: "tcp" or "udp", the protocols with ports that a port
//   forward can match (an empty one becomes "tcp" before this check);
// - the destination: an IPv4 address ("destination_ip must be an IPv4 address").
base::Status checkExternalIP(std::string_view external_ip);
base::Status checkProtocol(std::string_view protocol);
base::Status checkDestinationIPv4(std::string_view destination_ip);

// The destination as given (not trimmed): "destination_ip is required", "invalid destination_ip".
base::Status checkDestinationIP(std::string_view destination_ip);

// The trimmed free texts.
base::Status checkName(std::string_view name);
base::Status checkComment(std::string_view comment);
base::Status checkPurpose(std::string_view purpose);

// Every check of a create that needs neither the store nor the host (the destination's node
// subnet is checked by the command), on the values as the command stores them.
base::Status checkCreateInput(const CreateInput& in);
// Every field an update sets, checked as a create checks it; fields it leaves out keep what
// is stored.
base::Status checkUpdateInput(const UpdateInput& in);

}  // namespace usecase::nat
