// The probe pool: results in the order asked over batch after batch on the same threads, and
// probes that wait for the network get every thread the pool has (those a batch before started
// as well as new ones), and never more.
#include "usecase/watch/probes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

namespace usecase::watch {
namespace {

using namespace std::chrono_literals;

// Names that begin with "up" resolve at once and accept; others do not resolve.
class InstantReachability final : public port::Reachability {
 public:
  base::Result<std::vector<std::string>> Resolve(const base::ContextPtr&,
                                                 const std::string& host) override {
    if (host.starts_with("up")) return std::vector<std::string>{"192.0.2.1"};
    return base::Fail("no such name");
  }
  base::Status Connect(const base::ContextPtr&, const std::string&, std::int64_t,
                       std::chrono::milliseconds) override {
    return base::Ok();
  }
};

// Each lookup waits until `together` lookups are under way at once (or 10 s have gone by), as
// lookups that wait for a slow resolver would; it counts how many were ever under way at once.
class SlowReachability final : public port::Reachability {
 public:
  explicit SlowReachability(std::size_t together) : together_(together) {}

  base::Result<std::vector<std::string>> Resolve(const base::ContextPtr&,
                                                 const std::string&) override {
    std::unique_lock lock(mu_);
    ++inside_;
    most_ = std::max(most_, inside_);
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return most_ >= together_; });
    --inside_;
    return std::vector<std::string>{"192.0.2.1"};
  }
  base::Status Connect(const base::ContextPtr&, const std::string&, std::int64_t,
                       std::chrono::milliseconds) override {
    return base::Ok();
  }

  std::size_t Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  const std::size_t together_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t inside_ = 0;
  std::size_t most_ = 0;
};

TEST(ProbePoolTest, AnswersEachBatchInTheOrderAsked) {
  ProbePool pool(8);
  InstantReachability reach;
  auto ctx = base::Context::Background();
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<ProbeRequest> requests;
    for (int i = 0; i < 500; ++i) {
      const bool up = (i + batch) % 3 != 0;
      requests.push_back({.host = (up ? "up-" : "down-") + std::to_string(i),
                          .dns = true,
                          .tcp = i % 2 == 0});
    }
    const std::vector<ProbeResult> results = pool.Run(ctx, reach, requests, 100ms);
    ASSERT_EQ(results.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const bool up = requests[i].host.starts_with("up");
      EXPECT_EQ(results[i].dns_ok, std::optional<bool>(up)) << "batch " << batch << " #" << i;
      // Without a resolved name the TCP check does not run when the DNS check tells why.
      const std::optional<bool> tcp = requests[i].tcp && up ? std::optional<bool>(true)
                                                            : std::nullopt;
      EXPECT_EQ(results[i].tcp_ok, tcp) << "batch " << batch << " #" << i;
    }
  }
}

TEST(ProbePoolTest, SlowProbesGetEveryThreadAndNoMore) {
  struct Case {
    std::size_t threads, probes;
  };
  for (const Case c : {Case{8, 8}, Case{4, 16}, Case{32, 40}}) {
    ProbePool pool(c.threads);
    auto ctx = base::Context::Background();
    std::vector<ProbeRequest> requests(c.probes, ProbeRequest{.host = "up", .dns = true});
    // The threads are started by a first batch, and wait for the next one.
    InstantReachability instant;
    (void)pool.Run(ctx, instant, requests, 100ms);
    SlowReachability reach(c.threads);
    const std::vector<ProbeResult> results = pool.Run(ctx, reach, requests, 100ms);
    EXPECT_EQ(reach.Most(), c.threads) << c.threads << " threads, " << c.probes << " probes";
    for (const ProbeResult& r : results) EXPECT_EQ(r.dns_ok, std::optional<bool>(true));
  }
}

}  // namespace
}  // namespace usecase::watch
