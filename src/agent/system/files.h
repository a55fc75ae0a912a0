// File operations of the host-acting executor. Errors name the operation and the path, as in
// "open /etc/x: permission denied"; a missing file or directory is matched with
// Is(err, ErrNotExist). Safe for concurrent use; nothing is cached.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace agent {

// "no such file or directory": the identity of every error about a missing path.
extern const base::Error ErrNotExist;

// The system's reason for `err` ("permission denied"); ErrNotExist for ENOENT.
base::Error sysError(int err);

// "<op> <path>: <the system's reason>", wrapping ErrNotExist for ENOENT.
base::Error fileError(std::string_view op, const std::string& path, int err);

// The whole file.
base::Result<std::string> readFile(const std::string& path);

// Creates `path` and its missing parents with `mode` (less the umask); an existing directory
// is left as it is.
base::Status makeDirs(const std::string& path, mode_t mode);

// Truncates and writes the file in place. A new file gets `mode` (less the umask); an existing
// one keeps its mode.
base::Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode);

// Replaces the file as a whole: the data goes into a new temporary file next to it
// ("<name>.tmp.<random>"), which gets exactly `mode` and is then renamed onto the target, so a
// reader sees either the old or the new complete file. Creates the parent directory (0755) when
// needed. On failure the temporary file is removed and the target is unchanged. No sync.
base::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// The same, and on disk before it returns: the data is synced before the rename and the
// directory after it, so that a power cut leaves the old or the new file, never neither.
base::Status writeFileDurably(const std::string& path, std::string_view data, mode_t mode);

// Removes the file; a missing file is fine.
base::Status removeFile(const std::string& path);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a directory itself, not a link to one
};
// The entries of a directory, sorted by name ("open <path>: …" when it cannot be read).
base::Result<std::vector<DirEntry>> readDir(const std::string& path);

// True when something is at `path` (links followed).
bool pathExists(const std::string& path);

}  // namespace agent
