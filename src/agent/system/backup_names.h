// Names of the backup files the agent writes before it changes the packet filter:
// "<kind>-<UTC stamp with nanoseconds>[-<sanitized label>].rules", for example
// "nat-20261214T101530.042000000Z-job_1765707330042000000.rules". The stamp has a fixed width, so
// the names of one directory sort by time. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace agent {

// The label lower-cased and trimmed, with every character other than a-z, 0-9, "-" and "_"
// dropped, then "-" and "_" stripped from both ends. "Job 42/A" gives "job42a".
std::string sanitizeSnapshotSuffix(std::string_view snapshot_id);

// "20261214T101530.042000000Z".
std::string backupStamp(base::Time t);

// "<kind>-<stamp>[-<suffix>].rules".
std::string backupFileName(std::string_view kind, base::Time t, std::string_view snapshot_id);

}  // namespace agent
