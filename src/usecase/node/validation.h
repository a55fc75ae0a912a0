// The bounds and shapes of what the node commands accept, checked before anything is read or
// written. Each check returns a plain error whose text begins with the field's API name
// ("host must ...") and never quotes the value, which may be a password. The limits are far
// above what an operator types and within what the host's tools take: the unit name stays a
// short systemd name, user name and password fit pppd's 255-byte fields, a host a DNS name.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace usecase::node {

inline constexpr size_t kMaxCodeChars = 64;            // the normalised code, ASCII only
inline constexpr size_t kMaxDisplayNameChars = 200;    // Unicode characters
inline constexpr size_t kMaxDescriptionChars = 1000;   // Unicode characters
inline constexpr size_t kMaxHostBytes = 253;           // the longest DNS name
inline constexpr size_t kMaxUsernameBytes = 255;       // pppd's user name field
inline constexpr size_t kMaxPasswordBytes = 255;       // pppd's secret field
inline constexpr size_t kMaxRouteApplyModeChars = 64;  // Unicode characters

// A normalised code that gives a unit name and node id the agent accepts: 1 to 64 characters
// of a-z, 0-9 and "_", with a letter or digit left once a leading "sstp_" is dropped (the unit
// name must have a word between "sstp" and ".service").
base::Status checkCode(std::string_view normalized_code);

// Refuses a value that cannot stand as one word of the unit's start or route line: white
// space, control characters, quotes and backslashes.
base::Status checkUnitWord(std::string_view field, std::string_view value);

// Trimmed values that become arguments of the tunnel client: one word each, bounded; host and
// user name may not begin with "-", or the client would read them as an option; the host may
// not be empty (an update cannot clear it).
base::Status checkHost(std::string_view host);
base::Status checkUsername(std::string_view username);
base::Status checkPassword(std::string_view password);

// Free texts that are only stored and shown: at most `max_chars` Unicode characters.
base::Status checkTextLength(std::string_view field, std::string_view value, size_t max_chars);

// Trimmed route values: an empty subnet or gateway is "not given"; a given subnet is an IP
// prefix ("10.20.0.0/24", "fd00:1::/64"), a given gateway an IP address, and when both are
// given (and parse) they are of one family.
base::Status checkRemoteSubnet(std::string_view subnet);
base::Status checkRemoteGateway(std::string_view gateway);
base::Status checkRouteFamilies(std::string_view subnet, std::string_view gateway);

}  // namespace usecase::node
