/*
 * Tells whether a command could be started by name, trying the PATH directories in order until one
 * holds a match.
 */
#include "agent/system/host_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/strings.h"

namespace agent {

namespace {

// stat follows links, so a link to a program counts. Directories can carry execute permission too,
// hence the regular-file test.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool onSearchPath(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos) return isExecutableFile(std::string(name));
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const std::string& dir : base::Split(path, ":")) {
    // An empty element means the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (isExecutableFile(candidate)) return true;
  }
  return false;
}

}  // namespace agent
