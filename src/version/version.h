// Build version values, set by the build (CMake cache variables VPNDECK_VERSION, VPNDECK_COMMIT,
// VPNDECK_DATE) and never changed at run time.
#pragma once

namespace version {

extern const char* const Version;  // "dev" unless the build says otherwise
extern const char* const Commit;   // "none"
extern const char* const Date;     // "unknown"

}  // namespace version
