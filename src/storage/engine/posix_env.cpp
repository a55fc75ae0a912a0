// The real file I/O behind Env::Default().
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "storage/engine/env.h"

namespace engine {
namespace {

base::Error sysError(const char* what, int err) {
  return base::Error(std::string(what) + ": " + std::strerror(err));
}

// Owns one mapping and unmaps it on destruction. Map() hands it out in a shared_ptr, so the memory
// stays valid until the last holder lets go, even if the file has been closed by then.
class PosixRegion : public Region {
 public:
  PosixRegion(void* addr, uint64_t length) {
    data_ = static_cast<const uint8_t*>(addr);
    size_ = length;
  }
  ~PosixRegion() override { munmap(const_cast<uint8_t*>(data_), size_); }
  void Release() const override {
    // A shared read-only file mapping: the pages stay in the page cache and come back on the
    // next touch.
    (void)madvise(const_cast<uint8_t*>(data_), size_, MADV_DONTNEED);
  }
};

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { close(fd_); }

  // Reads until the span is full or the file ends, so a short count means end of file and is no
  // error: 100 bytes asked at offset 4000 of a 4096-byte file return 96.
  base::Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n =
          pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("read", errno);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // Continues after partial writes, so success means all the data was accepted. After an error, a
  // leading part may already be in the file; durability needs Sync().
  base::Status WriteAt(uint64_t offset, std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n =
          pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("write", errno);
      }
      done += static_cast<size_t>(n);
    }
    return base::Ok();
  }

  base::Status Sync() override {
    // fdatasync also flushes the metadata needed to read the data back, such as a changed file
    // size, but may skip timestamps.
    if (fdatasync(fd_) != 0) return sysError("sync", errno);
    return base::Ok();
  }

  base::Result<uint64_t> Size() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return sysError("stat", errno);
    return static_cast<uint64_t>(st.st_size);
  }

  base::Status Grow(uint64_t size) override {
    ASSIGN_OR_RETURN(uint64_t cur, Size());
    // ftruncate would cut a longer file, so a smaller size has to stop here. The bytes it adds
    // read as zeros.
    if (size <= cur) return base::Ok();
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return sysError("grow", errno);
    return base::Ok();
  }

  // A lock held elsewhere is a normal answer, false, while other failures are errors. flock
  // belongs to the open file description, so a second Open() of the same path conflicts even
  // within one process.
  base::Result<bool> TryLock() override {
    for (;;) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return sysError("lock", errno);
    }
  }

  // The length may exceed the file, but touching a page wholly past its end raises SIGBUS; Tx
  // therefore limits itself to the smaller of file and map. A length of 0 makes mmap fail.
  base::Result<std::shared_ptr<const Region>> Map(uint64_t length) override {
    void* addr = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, 0);
    if (addr == MAP_FAILED) return sysError("mmap", errno);
    return std::shared_ptr<const Region>(std::make_shared<PosixRegion>(addr, length));
  }

 private:
  int fd_;
};

class PosixEnv : public Env {
 public:
  base::Result<std::unique_ptr<File>> Open(const std::string& path, uint32_t mode) override {
    // The mode counts only when the file is created, and the umask applies to it. O_CLOEXEC keeps
    // the descriptor, and with it the lock, from passing to programs started by exec.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return sysError(("open " + path).c_str(), errno);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd));
  }
};

}  // namespace

// Built on the first call and shared by later ones; the caller must not delete it.
Env* Env::Default() {
  static PosixEnv env;
  return &env;
}

}  // namespace engine
