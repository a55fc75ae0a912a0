/*
 * Turns three build-time macros into the constants other code links against.
 */
#include "version/version.h"

namespace version {

const char* const Version = VPNDECK_BUILD_VERSION;
const char* const Commit = VPNDECK_BUILD_COMMIT;
const char* const Date = VPNDECK_BUILD_DATE;

}  // namespace version
