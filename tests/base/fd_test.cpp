/*
 * Checks that the descriptor holder closes what it owns at scope end, on reset and when assigned
 * over, and that a release hands the descriptor back open. Also checks how system error texts are
 * put in lower case.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

// F_GETFD fails on a closed number. The answer means something only while nothing else opens a
// descriptor in between, as the kernel hands out the lowest free number again.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FdTest, ClosesWhatItOwnsOnEveryPath) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    Fd r(fds[0]);
    Fd w(fds[1]);
    EXPECT_TRUE(r.Valid());
    Fd moved(std::move(w));
    EXPECT_FALSE(w.Valid());
    EXPECT_EQ(moved.Get(), fds[1]);
    Fd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.Get(), fds[1]);
    EXPECT_FALSE(moved.Valid());
  }
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_FALSE(isOpen(fds[1]));

  ASSERT_EQ(::pipe(fds), 0);
  Fd a(fds[0]);
  a.Reset(fds[1]);  // closes the read end, takes the write end
  EXPECT_FALSE(isOpen(fds[0]));
  int kept = a.Release();
  EXPECT_FALSE(a.Valid());
  EXPECT_TRUE(isOpen(kept));
  ::close(kept);

  // Moving onto a holder closes what the holder had.
  ASSERT_EQ(::pipe(fds), 0);
  Fd x(fds[0]), y(fds[1]);
  x = std::move(y);
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_EQ(x.Get(), fds[1]);
}

TEST(FdTest, SystemTextsAreLowerCase) {
  EXPECT_EQ(SysError(ENOENT).Text(), "no such file or directory");
  EXPECT_EQ(SysError(EADDRINUSE).Text(), "address already in use");
  EXPECT_EQ(SysMessage("Connection refused"), "connection refused");
  // "Connection" loses its capital, but the all-capital EOF stays as it is.
  EXPECT_EQ(SysMessage("EOF"), "EOF");
  EXPECT_EQ(SysMessage(""), "");
}

}  // namespace
}  // namespace base
