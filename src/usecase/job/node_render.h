// The pure side of node jobs: the systemd unit text and the monitor text the agent must hold for
// a node, and the runtime verdict after a job (the node's ids are domain/node_identity.h's). The
// dispatcher renders both texts from the records as they are when the job runs; the agent stores
// or merges them as received, so every byte here is part of the contract with the agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/host_records.h"
#include "domain/node.h"

namespace usecase::job {

// The unit file: eighteen lines ([Unit], [Service], [Install]) each ending in a line feed, the
// route line ("ExecStartPost=/usr/sbin/ip route add <subnet> via <gateway>") only when the
// route's trimmed subnet and gateway are both non-empty (seventeen lines otherwise). The start
// line is "ExecStart=/usr/sbin/sstpc --user <user> [--password <password>] --tls-ext <server>
// noauth" with the trimmed user ("admin" when empty), the trimmed password (the part is left out
// when it is empty) and the trimmed host, written "host:port" when the port is above 0 and not
// 443. The password must travel in this text: it is how sstpc takes it.
//
// systemd expands "%" specifiers and "$" variables on Exec lines, so every "%" and "$" of a
// value is doubled there; values without them (all that the node commands admit) are written
// unchanged. `service` is accepted for the record set's sake; nothing of it is used.
std::string renderUnit(const domain::Node& node, const domain::NodeService& service,
                       const domain::NodeRoute& route);

// "node=<node id>\nhost=<host>\nmonitor_enabled=<true|false>\n", with vpndeck's node id.
std::string renderMonitor(const domain::Node& node);

// Which value written into the unit or monitor text is not a single safe word: the name of the
// first offending field ("id", "host", "username", "password", "remote_subnet",
// "remote_gateway"), or nothing. A value may not hold white space, control characters, quotes or
// backslashes, nor be a lone ";" (systemd's command separator). The agent writes these texts as
// root, so a value that breaks out of its line or word must never reach it. The value itself is
// never named: it may be the password.
std::optional<std::string> unsafeUnitField(const domain::Node& node,
                                           const domain::NodeRoute& route);

// The runtime effective_status after a successful node job, from the job type as stored and the
// agent's answer; the first match wins: "node.stop" → "stopped"; a type containing "archive" or
// an "inactive" unit → "inactive"; active with the route → "healthy"; active → "degraded";
// anything else → "error".
std::string deriveRuntimeStatus(std::string_view job_type,
                                const domain::NodeUnitStatus& result);

}  // namespace usecase::job
