// The packet-filter texts shared by the NAT and access families: saves in the text form of
// iptables-save, and their restore through iptables-restore.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/system/command_runner.h"
#include "base/context.h"
#include "base/result.h"

namespace agent {

// A restore after a failed change runs under a context of its own with this limit, not under the
// request's: a request abandoned halfway through a change must still leave the host as it was.
inline constexpr std::chrono::seconds kRestoreTimeout{30};

// The text trimmed, with one trailing newline, or empty when nothing is left.
std::string normalizedSave(std::string_view text);

// The tables a saved text declares (its "*<table>" lines), in order.
std::vector<std::string> savedTables(std::string_view saved);

// The text that puts the packet filter back as saved: the save itself (normalized), plus an
// empty section ("*<table>\nCOMMIT\n") for every table of `tables` that the save did not hold,
// so that loading it also empties what a change created in a table that was not there before.
std::string restoreTextFor(std::string_view saved, const std::vector<std::string_view>& tables);

// Loads a saved text with iptables-restore, without a dry run. A blank text fails with
// "empty backup content in <path>"; a failed load with
// "iptables-restore rollback from <path>: <failure>".
base::Status rollbackFullIPTables(CommandRunner& runner, const base::ContextPtr& ctx,
                                  std::string_view saved, const std::string& path);

}  // namespace agent
