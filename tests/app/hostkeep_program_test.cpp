// Runs the hostkeep program itself: exit status, log lines, socket file and executor choice.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/memory/memory_executor.h"
#include "agent/system/access_executor.h"
#include "agent/system/nat_executor.h"
#include "agent/system/node_executor.h"
#include "app/agent/app.h"
#include "net/client.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsupport::ChildProcess;

std::unique_ptr<ChildProcess> start(const fs::path& dir, const std::vector<std::string>& env) {
  return std::make_unique<ChildProcess>(HOSTKEEP_BIN, env, std::vector<std::string>{"HOSTKEEP_"},
                                        (dir / "hostkeep.log").string());
}

class HostkeepProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hostkeep-prog-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Result<net::Response> Command(const std::string& socket, const std::string& name) {
    net::Client client({.unix_socket = socket, .timeout = 5s});
    net::Request req;
    req.method = "POST";
    req.target = "http://unix/agent/v1/commands/" + name;
    req.body = R"({"request_id":"t","payload":{}})";
    return client.Do(base::Context::Background(), req);
  }

  // The socket file appears before the agent listens on it: wait for a connection.
  void WaitForSocket(const std::string& socket) {
    ASSERT_TRUE(testsupport::WaitForUnixSocket(socket, 5s));
  }

  fs::path dir_;
};

TEST_F(HostkeepProgramTest, SigtermEndsCleanlyAndRemovesTheSocket) {
  std::string socket = (dir_ / "sub" / "hostkeep.sock").string();
  auto p = start(dir_, {"HOSTKEEP_SOCKET=" + socket, "HOSTKEEP_EXECUTOR=MeMoRy"});
  WaitForSocket(socket);
  auto resp = Command(socket, "list-nodes");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0) << p->Log();
  EXPECT_FALSE(fs::exists(socket));
  std::string log = p->Log();
  EXPECT_NE(log.find("level=INFO msg=\"starting hostkeep http server\" socket=" + socket),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"shutting down hostkeep http server\""), std::string::npos) << log;
}

TEST_F(HostkeepProgramTest, ImpossibleSocketDirectoryExitsWithStatusOne) {
  std::ofstream(dir_ / "plainfile") << "x";
  auto p = start(dir_, {"HOSTKEEP_SOCKET=" + (dir_ / "plainfile" / "x" / "a.sock").string(),
                        "HOSTKEEP_EXECUTOR=memory"});
  EXPECT_EQ(p->Wait(10s), 1);
  std::string log = p->Log();
  EXPECT_NE(log.find("level=ERROR msg=\"agent exited with error\" err=\"create socket dir: "),
            std::string::npos)
      << log;
}

TEST(ChooseExecutorTest, OnlyTheWordMemoryInAnyCaseSelectsTheMemoryExecutor) {
  struct Case {
    const char* mode;
    bool memory;
  } cases[] = {{"memory", true},   {"MEMORY", true},   {"Memory", true},  {"mem", false},
               {" memory", false}, {"memory ", false}, {"system", false}, {"", false}};
  for (const auto& c : cases) {
    agent::Executors ex = hostkeep::ChooseExecutor({.ExecutorMode = c.mode});
    auto* memory = dynamic_cast<agent::MemoryExecutor*>(ex.nodes.get());
    EXPECT_EQ(memory != nullptr, c.memory) << c.mode;
    if (c.memory) {
      // One simulated host serves all three families.
      EXPECT_EQ(dynamic_cast<agent::MemoryExecutor*>(ex.nat.get()), memory) << c.mode;
      EXPECT_EQ(dynamic_cast<agent::MemoryExecutor*>(ex.access.get()), memory) << c.mode;
    } else {
      EXPECT_NE(dynamic_cast<agent::SystemNodeExecutor*>(ex.nodes.get()), nullptr) << c.mode;
      EXPECT_NE(dynamic_cast<agent::SystemNATExecutor*>(ex.nat.get()), nullptr) << c.mode;
      EXPECT_NE(dynamic_cast<agent::SystemAccessExecutor*>(ex.access.get()), nullptr) << c.mode;
    }
  }
}

TEST(ChooseExecutorTest, TheSystemExecutorUsesTheDirectoriesAsGiven) {
  agent::Executors ex = hostkeep::ChooseExecutor({.ExecutorMode = "system",
                                                  .SystemdUnitsDir = " /units ",
                                                  .MonitorConfigDir = "/monitor",
                                                  .ManagedStateDir = "/state "});
  auto* nodes = dynamic_cast<agent::SystemNodeExecutor*>(ex.nodes.get());
  ASSERT_NE(nodes, nullptr);
  EXPECT_EQ(nodes->unitPath("sstpA.service"), " /units /sstpA.service");
  EXPECT_EQ(nodes->monitorConfigPath("sstp_a"), "/monitor/sstp_a.conf");
  EXPECT_EQ(nodes->routeStatePath("sstp_a"), "/state /sstp_a.route");
  auto* nat = dynamic_cast<agent::SystemNATExecutor*>(ex.nat.get());
  ASSERT_NE(nat, nullptr);
  EXPECT_EQ(nat->natStatePath(), "/state /nat.rules");
}

}  // namespace
