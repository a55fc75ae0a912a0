// The fixture of the end-to-end tests on a real host stack: a temporary directory, a network
// namespace of the test's own, doubles of the tools no test machine has (systemctl,
// journalctl), hostkeep on its host-acting executor inside the namespace and vpndeck on the
// host's loopback talking to it over its socket. Either program can be killed and started again
// on the same directories and store. A test without the rights to make a namespace is skipped.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "panel_api.h"
#include "support/host_doubles.h"
#include "support/netns.h"
#include "support/process.h"

namespace e2e {

class NamespaceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    if (std::string why = testsupport::RootWhyNot(); !why.empty()) GTEST_SKIP() << why;
    // Short: the socket's path inside it must fit a Unix socket address.
    static int test_number = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("vpndeck-ns-" + std::to_string(::getpid()) + "-" + std::to_string(++test_number));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto ns = testsupport::NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = std::move(*ns);
    doubles_ = std::make_unique<testsupport::HostDoubles>((dir_ / "doubles").string());
    socket_ = (dir_ / "run" / "hostkeep.sock").string();
    api_ = std::make_unique<PanelApi>(testsupport::FreeLoopbackPort());
  }

  // vpndeck goes first; hostkeep must end gracefully (exit status 0).
  void TearDown() override {
    using namespace std::chrono_literals;
    panel_.reset();
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->Wait(10s), 0) << agent_->Log();
    }
    agent_.reset();
    doubles_.reset();
    ns_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // hostkeep inside the namespace on the system executor, with `extra_env` ("KEY=value").
  void StartAgent(const std::vector<std::string>& extra_env = {}) {
    using namespace std::chrono_literals;
    const std::string launcher = (dir_ / "hostkeep-in-netns").string();
    ASSERT_TRUE(ns_->WriteLauncher(launcher, HOSTKEEP_BIN));
    std::vector<std::string> env = doubles_->Env();
    env.push_back("HOSTKEEP_SOCKET=" + socket_);
    env.push_back("HOSTKEEP_SYSTEMD_UNITS_DIR=" + (dir_ / "units").string());
    env.push_back("HOSTKEEP_MONITOR_DIR=" + (dir_ / "monitor").string());
    env.push_back("HOSTKEEP_STATE_DIR=" + (dir_ / "state").string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    agent_ = std::make_unique<testsupport::ChildProcess>(
        launcher, env, std::vector<std::string>{"HOSTKEEP_", "PATH=", "TOOL_DOUBLES_DIR="},
        (dir_ / "hostkeep.log").string());
    ASSERT_TRUE(testsupport::WaitForUnixSocket(socket_, 5s)) << agent_->Log();
  }

  // vpndeck on its port and store (the same ones after a restart).
  void StartPanel() {
    panel_ = std::make_unique<testsupport::ChildProcess>(
        VPNDECK_BIN,
        std::vector<std::string>{"VPNDECK_HTTP_ADDR=127.0.0.1:" + std::to_string(api_->port()),
                                 "VPNDECK_DB_PATH=" + (dir_ / "var" / "panel.db").string(),
                                 "HOSTKEEP_SOCKET=" + socket_,
                                 "VPNDECK_DISCOVERY_JSON=" + (dir_ / "none.json").string()},
        std::vector<std::string>{"HOSTKEEP_", "VPNDECK_", "SSTP_"},
        (dir_ / "vpndeck.log").string());
    ASSERT_TRUE(api_->WaitUp()) << "vpndeck did not answer: " << panel_->Log();
  }

  void StartBoth() {
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    ASSERT_NO_FATAL_FAILURE(StartPanel());
  }

  // Ends the program at once, as a crash or a power cut would.
  static void Kill(std::unique_ptr<testsupport::ChildProcess>& program) {
    using namespace std::chrono_literals;
    program->Signal(SIGKILL);
    program->Wait(10s);
    program.reset();
  }

  std::filesystem::path dir_;
  std::string socket_;
  std::unique_ptr<testsupport::NetNamespace> ns_;
  std::unique_ptr<testsupport::HostDoubles> doubles_;
  std::unique_ptr<testsupport::ChildProcess> agent_, panel_;
  std::unique_ptr<PanelApi> api_;
};

}  // namespace e2e
