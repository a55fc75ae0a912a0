// The bounds and shapes of what the node commands accept, checked before anything is read or
// written. Each check returns a plain error whose text begins with the field's API name
// ("host must ...") and never quotes the value, which may be a password. The limits are far
// above what an operator types and within what the host's tools take: the unit name stays a
// short systemd name, user name and password fit pppd's 255-byte fields, a host a DNS name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "usecase/node/inputs.h"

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
// space, control characters, quotes and backslashes, and a lone ";" (systemd's separator of
// commands on an Exec line). This is the unit renderer's own rule (usecase/job/node_render.h
// asks it), so what the API takes the dispatcher can render.
base::Status checkUnitWord(std::string_view field, std::string_view value);

// The SSTP port as given: 0 to 65535, where 0 means the default, 443.
base::Status checkSSTPPort(std::int64_t port);

// Trimmed values that become arguments of the tunnel client: one word each, bounded; host and
// user name may not begin with "-", or the client would read them as an option; the host may
// not be empty (an update cannot clear it).
base::Status checkHost(std::string_view host);
base::Status checkUsername(std::string_view username);
base::Status checkPassword(std::string_view password);

// Free texts that are only stored and shown: at most `max_chars` Unicode characters.
base::Status checkTextLength(std::string_view field, std::string_view value, size_t max_chars);

// Trimmed route values: an empty subnet or gateway is "not given"; a given subnet is an IP
// prefix in its network form ("10.20.0.0/24", "fd00:1::/64"; the host's ip refuses
// "10.20.0.7/24", and the refusal names the network address), a given gateway an IP address,
// and when both are given (and parse) they are of one family.
base::Status checkRemoteSubnet(std::string_view subnet);
base::Status checkRemoteGateway(std::string_view gateway);
base::Status checkRouteFamilies(std::string_view subnet, std::string_view gateway);

// The monitor policy's ranges: intervals and back-off steps (`field` names which) from 10 s to a
// day, restart attempts from 0 to 100. The tunnel watch relies on them.
inline constexpr std::int64_t kMinMonitorSeconds = 10;
inline constexpr std::int64_t kMaxMonitorSeconds = 86400;
inline constexpr std::int64_t kMaxRestartAttempts = 100;
base::Status checkMonitorSeconds(std::string_view field, std::int64_t seconds);
base::Status checkRestartAttempts(std::int64_t attempts);

// Every check of a create that needs no store, with the normalised `code`. The node commands
// apply it before anything is read or written; stored and imported nodes are not checked again.
// checkCreateInput stops at the first problem; createProblems gives each field's problem, in the
// same order (only the first when a required field is missing).
base::Status checkCreateInput(const CreateInput& in, std::string_view code);
std::vector<std::string> createProblems(const CreateInput& in, std::string_view code);
// Every field an update sets, as a create checks it (the route's families are checked once the
// stored route is known).
base::Status checkUpdateInput(const UpdateInput& in);

}  // namespace usecase::node
