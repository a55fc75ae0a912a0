// POSIX helpers shared by the code that talks to the kernel directly (the HTTP client, the
// command runner): an owned descriptor, and system error texts in this code base's style.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace base {

// Owns one descriptor and closes it when destroyed. Move-only; -1 means none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd` instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A system message as this code base writes messages: "Address already in use" becomes
// "address already in use". Words that are all capitals ("EOF") are left alone.
std::string SysMessage(std::string text);

// The error for an errno value: SysError(ENOENT) reads "no such file or directory".
Error SysError(int err);

}  // namespace base
