// The agent's node identifier rules. A node id matches ^sstp_[a-z0-9_]+$ and a unit name
// ^sstp[[:alnum:]_.-]+\.service$ (ASCII); neither admits a path separator, so paths joined from
// them stay inside their directories. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "agent/protocol/records.h"
#include "base/result.h"

namespace agent {

bool isNodeID(std::string_view node_id);
bool isUnitName(std::string_view unit_name);

// "invalid node_id", "invalid unit_name"; the mutation check tests the id first.
base::Status validateNodeID(std::string_view node_id);
base::Status validateUnitName(std::string_view unit_name);
base::Status validateNodeMutationPayload(std::string_view node_id, std::string_view unit_name);

// Route values become words of a unit line and lines of the route state file: each is refused
// when it holds white space (any Unicode space) or a control character ("invalid route
// remote_subnet", "invalid route remote_gateway"). Empty values pass.
base::Status validateNodeRoute(const protocol::NodeRoute& route);

// True when `text` holds a line break or another control character (C0, DEL or C1).
bool hasControlCharacter(std::string_view text);

// The canonical node id of a unit: "sstpOfficeMain.service" gives "sstp_office_main". The result
// is not checked against the node id pattern ("sstp-office.service" gives "sstp_-office").
std::string nodeIDFromUnitName(std::string_view unit_name);

// The system's own service units, which are never nodes; compared after trimming, exactly.
bool isReservedManagedUnit(std::string_view unit_name);

}  // namespace agent
