// The seam between the engine and the operating system: every byte the engine reads or writes
// goes through File, so tests can fail any call or cut the power between two writes.
// Env::Default() is the real POSIX implementation (pread/pwrite, fdatasync, flock, mmap).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace engine {

// A read-only view of the start of a file. It stays valid, and keeps showing later writes to
// the file, for as long as the Region object lives; bytes beyond the file's end must not be read.
class Region {
 public:
  virtual ~Region() = default;
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  // Lets the system take back the memory that the view's pages hold; they are read from the
  // file again when next touched, so what the view shows does not change.
  virtual void Release() const {}

 protected:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

class File {
 public:
  virtual ~File() = default;
  // Reads up to out.size() bytes at `offset`; fewer only at the end of the file.
  virtual base::Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) = 0;
  // Writes all of `data` at `offset`, extending the file when needed. Not durable before Sync().
  virtual base::Status WriteAt(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Makes every earlier write and size change durable.
  virtual base::Status Sync() = 0;
  virtual base::Result<uint64_t> Size() = 0;
  // Extends the file to `size` bytes (zero-filled); never shrinks it.
  virtual base::Status Grow(uint64_t size) = 0;
  // One non-blocking attempt at the exclusive lock: true when taken, false when held elsewhere.
  // The lock is released when the File is destroyed.
  virtual base::Result<bool> TryLock() = 0;
  // Maps the first `length` bytes (which may exceed the current size) for reading.
  virtual base::Result<std::shared_ptr<const Region>> Map(uint64_t length) = 0;
};

class Env {
 public:
  virtual ~Env() = default;
  // Opens `path` for reading and writing, creating it with `mode` when it does not exist.
  virtual base::Result<std::unique_ptr<File>> Open(const std::string& path, uint32_t mode) = 0;

  // The process-wide POSIX environment.
  static Env* Default();
};

}  // namespace engine
