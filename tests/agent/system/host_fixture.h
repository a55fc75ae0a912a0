// A host of the test's own for the host-acting executor: its directories in a temporary
// directory, the doubles of the tools no test machine has first on PATH, and, when the test may
// create one, a network namespace that every tool runs in (through a recording runner, so that
// the test sees each call in order). Tests that need the namespace call REQUIRE_NAMESPACE().
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "agent/system/system_executor.h"
#include "support/host_doubles.h"
#include "support/netns.h"

namespace agent {

#define REQUIRE_NAMESPACE()                                                         \
  do {                                                                              \
    if (!ns) GTEST_SKIP() << "no network namespace: " << testsupport::RootWhyNot(); \
  } while (0)

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("hostkeep-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    doubles_ = std::make_unique<testsupport::HostDoubles>((dir_ / "doubles").string());
    doubles_->InstallInProcess();
    std::shared_ptr<CommandRunner> inner = std::make_shared<ExecRunner>();
    if (testsupport::RootWhyNot().empty()) {
      auto created = testsupport::NetNamespace::Create();
      ASSERT_TRUE(created) << created.error().Text();
      ns = std::move(*created);
      inner = std::make_shared<testsupport::NetnsRunner>(ns->name());
    }
    runner_ = std::make_shared<testsupport::RecordingRunner>(inner);
  }

  void TearDown() override {
    ns.reset();
    doubles_.reset();
    std::filesystem::remove_all(dir_);
  }

  SystemExecutorConfig Config() const {
    return SystemExecutorConfig{.SystemdUnitsDir = (dir_ / "units").string(),
                                .MonitorConfigDir = (dir_ / "monitor").string(),
                                .ManagedStateDir = (dir_ / "state").string(),
                                .SSTPClientPath = doubles_->binDir() + "/sstpc",
                                .SysClassNetDir = sys_class_net_.empty()
                                                      ? (dir_ / "sys-class-net").string()
                                                      : sys_class_net_};
  }

  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
  }
  static unsigned Mode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  std::filesystem::path dir_;
  std::unique_ptr<testsupport::HostDoubles> doubles_;
  std::unique_ptr<testsupport::NetNamespace> ns;
  std::shared_ptr<testsupport::RecordingRunner> runner_;
  std::string sys_class_net_;  // the interfaces' directory; a tree under `dir` when empty
  base::ContextPtr ctx_ = base::Context::Background();
};

}  // namespace agent
