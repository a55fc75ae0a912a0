/*
 * Forks a child that switches to another user, sends one HTTP request over a Unix socket and tells
 * by its exit code whether the answer begins as wanted; the parent waits and unpacks that code.
 */
#include "support/peer_child.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

ChildResult RequestAsUser(const std::string& socket_path, uid_t uid, const std::string& want,
                          const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the array, so the last zero byte stays and ends even a path that was cut.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  // Everything the child needs is prepared here: it may only make system calls.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: without root's user id, setgid would be refused.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::_exit(2);
    }
    (void)!::write(fd, request.data(), request.size());
    char buf[256];
    size_t got = 0;
    // A stream read may bring only part of the answer, so the pieces are gathered.
    while (got < want.size() && got < sizeof(buf)) {
      ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::_exit(got >= want.size() && std::memcmp(buf, want.data(), want.size()) == 0 ? 0 : 1);
  }
  ChildResult r{pid, -1};
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  }
  return r;
}

}  // namespace testsupport
