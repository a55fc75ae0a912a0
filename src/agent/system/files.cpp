#include "agent/system/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace agent {

const base::Error ErrNotExist("no such file or directory");

namespace {

// Lower-cases the first letter so the text reads on after a colon: "Permission denied" becomes
// "permission denied". A second capital marks an abbreviation, which stays as it is.
std::string reason(int err) {
  std::string s = std::generic_category().message(err);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] += 'a' - 'A';
  return s;
}

// Writes all of `data` to `fd`.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write() may take fewer bytes than offered, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// A name part that no two writers in one directory draw alike.
std::string randomPart() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t r = 0;
  // GRND_NONBLOCK keeps an early start from waiting for entropy. Without random bits the process
  // id in the upper half and the counter in the lower still tell writers apart; the caller's
  // O_EXCL settles any clash that remains.
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) r = 0;
  r ^= (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(r));
  return buf;
}

}  // namespace

base::Error sysError(int err) {
  if (err == ENOENT) return ErrNotExist;
  return base::Error(reason(err));
}

base::Error fileError(std::string_view op, const std::string& path, int err) {
  return base::Wrap(std::string(op) + " " + path, sysError(err));
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Saved first, because close() may change errno.
    int err = errno;
    ::close(fd);
    return fileError("read", path, err);
  }
  ::close(fd);
  return out;
}

base::Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return fileError("mkdir", path, ENOTDIR);
  }
  std::filesystem::path self(path);
  // For "a/b/" parent_path() gives "a/b", the same directory again; without the trailing slash the
  // recursion goes straight on to "a".
  if (!self.has_filename() && self.has_parent_path()) self = self.parent_path();  // "a/b/"
  std::filesystem::path parent = self.parent_path();
  // The recursion ends at the first existing directory, at a relative path's empty parent, or at
  // the root, which is its own parent. Every level it creates gets the same mode.
  if (!parent.empty() && parent != self) RETURN_IF_ERROR(makeDirs(parent.string(), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may create the directory between the stat above and this mkdir; that counts
    // as success, but a file of that name does not.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return fileError("mkdir", path, err);
  }
  return base::Ok();
}

base::Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fileError("open", path, errno);
  int err = writeAll(fd, data);
  // close() can report a write error that was held back until now; an earlier error from writeAll
  // takes precedence.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return fileError("write", path, err);
  return base::Ok();
}

namespace {

enum class Sync { kNo, kYes };

base::Status replaceFile(const std::string& path, std::string_view data, mode_t mode, Sync sync) {
  std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (!dir.empty()) RETURN_IF_ERROR(makeDirs(dir, 0755));
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path + ".tmp." + randomPart();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fileError("open", tmp, errno);
  }
  if (fd < 0) return fileError("open", tmp, EEXIST);
  auto fail = [&](std::string_view op, const std::string& p, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Status(fileError(op, p, err));
  };
  if (int err = writeAll(fd, data); err != 0) return fail("write", tmp, err);
  if (::fchmod(fd, mode) != 0) return fail("chmod", tmp, errno);
  if (sync == Sync::kYes && ::fdatasync(fd) != 0) return fail("sync", tmp, errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", tmp, errno);
  if (sync == Sync::kYes) {
    const std::string parent = dir.empty() ? "." : dir;
    int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fileError("open", parent, errno);
    const int synced = ::fsync(dfd) == 0 ? 0 : errno;
    ::close(dfd);
    if (synced != 0) return fileError("sync", parent, synced);
  }
  return base::Ok();
}

}  // namespace

base::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return replaceFile(path, data, mode, Sync::kNo);
}

base::Status writeFileDurably(const std::string& path, std::string_view data, mode_t mode) {
  return replaceFile(path, data, mode, Sync::kYes);
}

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fileError("remove", path, errno);
  return base::Ok();
}

base::Result<std::vector<DirEntry>> readDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return fileError("open", path, errno);
  std::vector<DirEntry> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems give no type in the entry. The extra stat does not follow links, so a link
    // to a directory counts as no directory, just as with d_type.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  // Any stat failure reads as absent, a dangling link included.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace agent
