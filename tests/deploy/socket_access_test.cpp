// The agent's socket as the package sets it up: the directory from the tmpfiles line (owner,
// group, mode), hostkeep started with the unit's UMask= and the socket path of both environment
// files. A member of the socket's group reaches the agent; any other user cannot connect.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of the first line "key=value" of a deploy file; empty when there is none.
std::string assignment(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

struct TmpfilesDir {
  std::string path, mode, user, group;
};

// The one "d" line of the package's tmpfiles file.
TmpfilesDir socketDirLine(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("d ", 0) != 0) continue;
    std::istringstream words(line.substr(2));
    TmpfilesDir d;
    words >> d.path >> d.mode >> d.user >> d.group;
    return d;
  }
  return {};
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Connects to `socket` in a child process that runs as `uid` with primary group `gid` and the
// supplementary groups `groups`, and asks for the agent's health. Answers 0 when the agent said
// 200, the errno of the failed connect otherwise (-1 for any other failure).
int connectAs(const std::string& socket, uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(255);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(errno);
    const char request[] =
        "GET /agent/v1/health HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n\r\n";
    if (::write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) {
      ::_exit(254);
    }
    char answer[16] = {};
    ssize_t n = ::read(fd, answer, sizeof answer - 1);
    ::_exit(n > 12 && std::memcmp(answer, "HTTP/1.1 200", 12) == 0 ? 0 : 253);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  int code = WEXITSTATUS(status);
  return code >= 253 ? -1 : code;
}

// A group id that no group of this machine has, standing in for the package's "vpndeck".
gid_t unusedGroup() {
  for (gid_t g = 47000; g < 48000; ++g) {
    if (::getgrgid(g) == nullptr) return g;
  }
  return 0;
}

TEST(SocketAccessTest, OnlyRootAndTheGroupReachTheAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners and users";
  const fs::path deploy = DEPLOY_DIR;
  const std::string unit = readAll(deploy / "hostkeep.service");
  const std::string agent_env = readAll(deploy / "hostkeep.default");
  const std::string panel_env = readAll(deploy / "vpndeck.default");
  const TmpfilesDir packaged = socketDirLine(readAll(deploy / "hostkeep.tmpfiles"));

  // Both programs agree on the socket, and it lies in the directory the package makes.
  const std::string socket_path = assignment(agent_env, "HOSTKEEP_SOCKET");
  ASSERT_FALSE(socket_path.empty());
  EXPECT_EQ(assignment(panel_env, "HOSTKEEP_SOCKET"), socket_path);
  ASSERT_EQ(fs::path(socket_path).parent_path().string(), packaged.path);
  EXPECT_EQ(packaged.user, "root");
  EXPECT_EQ(packaged.group, "vpndeck");
  const std::string umask_text = assignment(unit, "UMask");
  ASSERT_FALSE(umask_text.empty());
  const auto dir_mode = static_cast<mode_t>(std::stoul(packaged.mode, nullptr, 8));
  const auto unit_umask = static_cast<mode_t>(std::stoul(umask_text, nullptr, 8));

  // The same layout under a temporary root, the group id standing in for "vpndeck".
  const gid_t group = unusedGroup();
  ASSERT_NE(group, 0u);
  const fs::path root =
      fs::temp_directory_path() / ("vpndeck-socket-access-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  const fs::path socket_dir = root / fs::path(packaged.path).relative_path();
  fs::create_directories(socket_dir);
  ASSERT_EQ(::chown(socket_dir.c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(socket_dir.c_str(), dir_mode), 0);
  for (fs::path p = socket_dir.parent_path(); p != root; p = p.parent_path()) {
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }
  const std::string socket = (socket_dir / fs::path(socket_path).filename()).string();

  const mode_t saved = ::umask(unit_umask);  // the child takes the unit's mask
  auto agent = std::make_unique<testsupport::ChildProcess>(
      HOSTKEEP_BIN,
      // nobody stands in for the package's user vpndeck, whom the agent lets in by default.
      std::vector<std::string>{"HOSTKEEP_SOCKET=" + socket, "HOSTKEEP_EXECUTOR=memory",
                               "HOSTKEEP_ALLOWED_USERS=" + std::to_string(kNobody)},
      std::vector<std::string>{"HOSTKEEP_"}, (root / "hostkeep.log").string());
  ::umask(saved);
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(socket)) << agent->Log();

  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, group) << "the set-group-id directory hands its group to the socket";
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~unit_umask);
  EXPECT_EQ(st.st_mode & 0007, 0u) << "others have no access to the socket";
  ASSERT_EQ(::stat(socket_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, dir_mode) << "the agent left the package's directory as it was";

  struct Case {
    const char* who;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    int want;  // 0: the agent answered; else the errno of connect
  };
  const std::vector<Case> cases{
      {"root", 0, 0, {}, 0},
      {"a member of the group through a supplementary group", kNobody, kNogroup, {group}, 0},
      {"a user whose primary group it is", kNobody, group, {}, 0},
      {"any other user", kNobody, kNogroup, {}, EACCES},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectAs(socket, c.uid, c.gid, c.groups), c.want) << c.who;
  }

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0) << agent->Log();
  fs::remove_all(root);
}

}  // namespace
