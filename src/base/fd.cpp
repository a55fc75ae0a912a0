/*
 * Closes descriptors and turns errno values into error texts that start in lower case.
 */
#include "base/fd.h"

#include <unistd.h>

#include <system_error>

namespace base {

void Fd::Reset(int fd) {
  // Descriptor 0 is valid, so only negative values mean none.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string SysMessage(std::string text) {
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error SysError(int err) { return Error(SysMessage(std::generic_category().message(err))); }

}  // namespace base
