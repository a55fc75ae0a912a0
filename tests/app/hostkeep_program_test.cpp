// Runs the hostkeep program itself: exit status, log lines, socket file and executor choice.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/server/memory_executor.h"
#include "agent/server/unavailable_executor.h"
#include "app/agent/app.h"
#include "net/client.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Program {
  pid_t pid = -1;
  std::string log_path;

  std::string Log() const {
    std::ifstream in(log_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits up to `limit` for the exit; -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

Program Start(const fs::path& dir, const std::vector<std::string>& env_overrides) {
  Program p;
  p.log_path = (dir / "hostkeep.log").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (kv.rfind("HOSTKEEP_", 0) != 0) env.push_back(kv);
  }
  for (const auto& kv : env_overrides) env.push_back(kv);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, p.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  char* argv[] = {const_cast<char*>(HOSTKEEP_BIN), nullptr};
  EXPECT_EQ(posix_spawn(&p.pid, HOSTKEEP_BIN, &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return p;
}

class HostkeepProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("hostkeep-prog-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  base::Result<net::Response> Command(const std::string& socket, const std::string& name) {
    net::Client client({.unix_socket = socket, .timeout = 5s});
    net::Request req;
    req.method = "POST";
    req.target = "http://unix/agent/v1/commands/" + name;
    req.body = R"({"request_id":"t","payload":{}})";
    return client.Do(base::Context::Background(), req);
  }

  void WaitForSocket(const std::string& socket) {
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socket));
  }

  fs::path dir;
};

TEST_F(HostkeepProgramTest, SigtermEndsCleanlyAndRemovesTheSocket) {
  std::string socket = (dir / "sub" / "hostkeep.sock").string();
  Program p = Start(dir, {"HOSTKEEP_SOCKET=" + socket, "HOSTKEEP_EXECUTOR=MeMoRy"});
  WaitForSocket(socket);
  auto resp = Command(socket, "list-nodes");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
  EXPECT_EQ(p.Wait(10s), 0) << p.Log();
  EXPECT_FALSE(fs::exists(socket));
  std::string log = p.Log();
  EXPECT_NE(log.find("level=INFO msg=\"starting hostkeep http server\" socket=" + socket),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"shutting down hostkeep http server\""), std::string::npos) << log;
}

TEST_F(HostkeepProgramTest, ImpossibleSocketDirectoryExitsWithStatusOne) {
  std::ofstream(dir / "plainfile") << "x";
  Program p = Start(dir, {"HOSTKEEP_SOCKET=" + (dir / "plainfile" / "x" / "a.sock").string(),
                          "HOSTKEEP_EXECUTOR=memory"});
  EXPECT_EQ(p.Wait(10s), 1);
  std::string log = p.Log();
  EXPECT_NE(log.find("level=ERROR msg=\"agent exited with error\" err=\"create socket dir: "),
            std::string::npos)
      << log;
}

TEST_F(HostkeepProgramTest, HostExecutorRefusesPlainlyUntilItExists) {
  std::string socket = (dir / "hostkeep.sock").string();
  Program p = Start(dir, {"HOSTKEEP_SOCKET=" + socket, "HOSTKEEP_EXECUTOR= memory"});
  WaitForSocket(socket);
  auto resp = Command(socket, "list-nodes");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 500);
  EXPECT_NE(resp->body.find("not available in this build"), std::string::npos) << resp->body;
  ::kill(p.pid, SIGINT);
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST(ChooseExecutorTest, OnlyTheWordMemoryInAnyCaseSelectsTheMemoryExecutor) {
  struct Case {
    const char* mode;
    bool memory;
  } cases[] = {{"memory", true}, {"MEMORY", true}, {"Memory", true}, {"mem", false},
               {" memory", false}, {"memory ", false}, {"system", false}, {"", false}};
  for (const auto& c : cases) {
    auto ex = agentapp::ChooseExecutor({.ExecutorMode = c.mode});
    EXPECT_EQ(dynamic_cast<agent::MemoryExecutor*>(ex.get()) != nullptr, c.memory) << c.mode;
  }
}

}  // namespace
