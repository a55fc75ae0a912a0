// The host's listening TCP sockets, as the kernel lists them in /proc/net/tcp and /proc/net/tcp6
// (of the agent's own network namespace): what a port forward that catches a port on every
// interface would take away from a local service. Pure parsing plus two file reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/change_records.h"
#include "base/result.h"

namespace agent {

// The sockets in state LISTEN ("0A") of one such file's text; `protocol` ("tcp" or "tcp6") says
// how its addresses are written. Lines that do not read as socket lines are skipped.
std::vector<protocol::ListeningSocket> parseListeningSockets(std::string_view text,
                                                             std::string_view protocol);

// Both files under `proc_dir`, the sockets without repeats, sorted by port, protocol and
// address. A missing tcp6 file (a kernel without IPv6) gives no IPv6 sockets; other read
// failures are errors ("read listening sockets: open /proc/net/tcp: …").
base::Result<std::vector<protocol::ListeningSocket>> readListeningSockets(
    const std::string& proc_dir);

}  // namespace agent
