// How a node is named, in one place: the operator's code gives the systemd unit name, the unit
// name gives the node id, and the node id gives the ids of the node's companion records:
//   code "office_main" -> unit "sstpOfficeMain.service" -> node id "sstp_office_main"
//                      -> "sstp_office_main:service", ":route", ":runtime", ":monitor".
// The agent knows a node by an id of its own form (^sstp_[a-z0-9_]+$) and refuses unit names
// that are not ^sstp[[:alnum:]_.-]+\.service$; IsAgentNodeID and IsAgentUnitName mirror those
// forms. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace domain {

// Lower-cased, trimmed, every "-" and blank turned into "_": " Office-Main " -> "office_main".
std::string normalizeRequestedCode(std::string_view code);

// "sstp" + the code's "_"-separated pieces with their first byte upper-cased + ".service"; one
// leading "sstp_" of the code is dropped first, so "abc" and "sstp_abc" give the same unit.
std::string systemdUnitNameFromCode(std::string_view code);

// "sstp_" + the unit name's words (split before each ASCII capital) in lower case, after
// trimming and dropping ".service" and the "sstp" prefix; "sstp_unknown" when no word is left.
std::string canonicalNodeIDFromUnitName(std::string_view unit_name);

// canonicalNodeIDFromUnitName(systemdUnitNameFromCode(code)).
std::string canonicalNodeIDFromCode(std::string_view code);

// The unit name derived from the trimmed code, for nodes that have no service record.
std::string fallbackUnitNameFromCode(std::string_view code);

// The id the agent knows a node by: the trimmed node id when it starts with "sstp_" and is
// longer than that; else the id derived from the trimmed unit name when there is one; else the
// id derived from the code's unit name.
std::string canonicalAgentNodeID(std::string_view node_id, std::string_view code,
                                 std::string_view unit_name);

// The id a node's logs are asked under: the trimmed node id when it has the "sstp_" form, else
// the id derived from the unit name ("sstp_unknown" for an empty one).
std::string canonicalLogsNodeID(std::string_view node_id, std::string_view unit_name);

// The code and node id a unit of a discovery survey is seeded under: "sstp_" + the unit name
// without ".service", "sstp" and surrounding "_", with "-" and blanks turned into "_",
// lower-cased (the whole unit name when nothing is left). Unlike the API's rule it does not
// split words: "sstpOfficeMain.service" -> "sstp_officemain".
std::string normalizeCode(std::string_view service_name);

// The ids of a node's companion records: the node id + ":service", ":route", ":runtime",
// ":monitor". Only the node aggregate (node_aggregate.h) keys records with them.
std::string ServiceID(std::string_view node_id);
std::string RouteID(std::string_view node_id);
std::string RuntimeID(std::string_view node_id);
std::string MonitorID(std::string_view node_id);

// The agent's own forms of a node id and a unit name (see above).
bool IsAgentNodeID(std::string_view id);
bool IsAgentUnitName(std::string_view unit_name);

}  // namespace domain
