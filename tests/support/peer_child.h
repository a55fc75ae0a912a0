// A request sent to a Unix socket by a child process that runs as another user, for tests of who
// may reach a socket. Needs root (to take the other user's ids).
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

constexpr uid_t kNobody = 65534;

struct ChildResult {
  pid_t pid = -1;
  // 0: the answer's status line starts with the wanted text; 1: it does not; 2: no connection;
  // 3: the ids could not be taken; -1: the child did not exit normally.
  int exit_code = -1;
};

// Forks a child that takes `uid` as its user and group id, sends "GET <path>" to the socket and
// exits with the code above. Only system calls run in the child: the parent may have threads.
ChildResult RequestAsUser(const std::string& socket_path, uid_t uid, const std::string& want,
                          const std::string& path = "/who");

}  // namespace testsupport
