// The checks of a document's records that need no store. Each record is held to what the create
// route of its kind checks (usecase/node/validation.h, usecase/nat/validation.h,
// usecase/network/validation.h), and to what a stored record carries besides: ids and companion
// ids that fit together, the value sets of its status fields, no id, unit name or remote subnet
// twice. Port forwards are held to the form a stored rule must keep to be rendered (a live
// rule's protocol may be other than tcp and udp), with an IPv4 destination as a create wants.
// Every problem says where it is: "nodes[2] (sstp_office): host must not be empty". Pure.
#pragma once

#include <string>
#include <vector>

#include "usecase/recovery/document.h"

namespace usecase::recovery {

std::vector<std::string> CheckRecords(const ConfigDocument& doc);

// "nodes[2] (sstp_office)", "nat_rules[0] (nat_patch_1)": where a problem is.
std::string NodePlace(size_t index, const port::SnapshotNode& node);
std::string RulePlace(size_t index, const domain::NATRule& rule);

}  // namespace usecase::recovery
