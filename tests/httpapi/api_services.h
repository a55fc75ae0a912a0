// Every service of the API, built as the wiring builds them, over a test's store and
// in-process hosts, with the notices of stored changes recorded. Tests hand the services to the
// router and read back what a request changed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "httpapi/router/dependencies.h"
#include "support/fake_host.h"
#include "support/store_env.h"
#include "usecase/port/change_notices.h"

namespace testsupport {

class RecordingNotices final : public usecase::port::ChangeNotices {
 public:
  void SnapshotDue(const std::string& reason) override {
    std::lock_guard lock(mu_);
    snapshots_.push_back(reason);
  }
  void JobQueued() override {
    std::lock_guard lock(mu_);
    ++jobs_;
  }
  // Every snapshot reason heard (since the last TakeSnapshots).
  std::vector<std::string> Snapshots() const {
    std::lock_guard lock(mu_);
    return snapshots_;
  }
  // The snapshot reasons heard since the last call.
  std::vector<std::string> TakeSnapshots() {
    std::lock_guard lock(mu_);
    return std::exchange(snapshots_, {});
  }
  int JobsQueued() const {
    std::lock_guard lock(mu_);
    return jobs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> snapshots_;
  int jobs_ = 0;
};

// The port the forward guard takes as the API's own.
inline constexpr std::int64_t kControllerPort = 8080;

// `nat` serves the NAT table (the host's own when null). The forward guard asks `host` for the
// listening sockets.
router::Dependencies AllServices(StoreEnv& env, std::shared_ptr<FakeHost> host,
                                 std::shared_ptr<const base::Clock> clock,
                                 std::shared_ptr<usecase::port::ChangeNotices> notices,
                                 std::shared_ptr<usecase::port::NATHost> nat = nullptr);

}  // namespace testsupport
