// How a node's identifiers follow from its code, and the job and audit records that every node
// command writes. The dispatcher and the query side derive ids with the same rules, so a code
// always gives one unit name and one node id:
//   code "office_main" -> unit "sstpOfficeMain.service" -> node id "sstp_office_main".
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "domain/job.h"

namespace usecase::node {

// prefix + "_" + t in Unix nanoseconds: newID("job", t) == "job_1718000000123456789".
std::string newID(std::string_view prefix, const base::Time& t);

// Lower-cased, trimmed, every "-" and blank turned into "_": " Office-Main " -> "office_main".
std::string normalizeRequestedCode(std::string_view code);

// "sstp" + the code's "_"-separated pieces with their first byte upper-cased + ".service"; one
// leading "sstp_" of the code is dropped first, so "abc" and "sstp_abc" give the same unit.
std::string systemdUnitNameFromCode(std::string_view code);

// "sstp_" + the unit name's words (split before each ASCII capital) in lower case, after
// dropping ".service" and the "sstp" prefix; "sstp_unknown" when no word is left.
std::string canonicalNodeIDFromUnitName(std::string_view unitName);

// canonicalNodeIDFromUnitName(systemdUnitNameFromCode(code)).
std::string canonicalNodeIDFromCode(std::string_view code);

// A "pending" job of `jobType` on the node, id "job_<now ns>", version 1.
domain::Job newJob(std::string_view jobType, std::string_view nodeID, const base::Time& now);

// The "accepted" audit entry written beside the job; its id carries the job's nanoseconds.
domain::AuditLog newAuditLog(std::string_view action, std::string_view nodeID,
                             const base::Time& now);

}  // namespace usecase::node
