// Both real programs with hostkeep stopped (SIGSTOP) while 150 node lists wait on vpndeck: the
// routes that need only the store answer at once, every list is answered from the store with
// its meta saying the agent's part is missing (or refused with the API's JSON envelope), and
// once hostkeep goes on, the lists carry the live part again.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "programs.h"

namespace {

using namespace std::chrono_literals;
using e2e::Programs;
using Clock = std::chrono::steady_clock;

constexpr char kNode[] =
    R"({"code":"office","display_name":"Office","host":"vpn.example.net","username":"u",)"
    R"("password":"p","route":{"remote_subnet":"10.10.0.0/24","remote_gateway":"10.10.0.1"}})";

TEST(StalledAgentTest, StoreRoutesAnswerAtOnceAndListsFallBackToTheStore) {
  Programs p("stalled");
  std::string why;
  ASSERT_TRUE(p.Start(why)) << why;
  net::Response created = p.Call("POST", "/api/v1/nodes", kNode);
  ASSERT_EQ(created.status, 202) << created.body;
  base::json::Value job = p.WaitJob(Programs::Field(Programs::Json(created), {"data", "job_id"}));
  ASSERT_EQ(Programs::Field(job, {"status"}), "succeeded") << p.Log();

  p.SignalAgent(SIGSTOP);
  constexpr int kLists = 150;
  std::mutex mu;
  std::vector<net::Response> lists;
  std::vector<std::thread> listing;
  for (int i = 0; i < kLists; ++i) {
    listing.emplace_back([&] {
      net::Client client({.timeout = 60s});
      net::Request req;
      req.method = "GET";
      req.target = "http://127.0.0.1:" + std::to_string(p.Port()) + "/api/v1/nodes";
      auto r = client.Do(base::Context::Background(), req);
      std::lock_guard lock(mu);
      lists.push_back(r ? *r : net::Response{.status = 0});
    });
  }
  std::this_thread::sleep_for(300ms);  // the lists are in and wait for the agent

  // What needs only the store does not wait behind them.
  auto start = Clock::now();
  net::Response second = p.Call("POST", "/api/v1/nodes", R"({"code":"branch","display_name":)"
                                                         R"("Branch","host":"vpn2.example.net"})");
  EXPECT_EQ(second.status, 202) << second.body;
  EXPECT_LT(Clock::now() - start, 1s) << "a create waited behind the lists";
  start = Clock::now();
  net::Response jobs = p.Call("GET", "/api/v1/jobs");
  EXPECT_EQ(jobs.status, 200) << jobs.body;
  EXPECT_LT(Clock::now() - start, 1s) << "the job list waited behind the lists";

  for (auto& t : listing) t.join();
  int from_store = 0;
  for (const net::Response& r : lists) {
    base::json::Value v = Programs::Json(r);
    if (r.status == 200) {
      EXPECT_EQ(Programs::Field(v, {"meta", "agent"}), "unavailable") << r.body;
      ++from_store;
    } else {
      // A refusal for load is the API's envelope, with a time to come back.
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_NE(Programs::Field(v, {"error", "code"}), "<missing>") << r.body;
      EXPECT_FALSE(r.headers.Get("Retry-After").empty());
    }
  }
  EXPECT_GT(from_store, 0);

  p.SignalAgent(SIGCONT);
  // The calls left waiting on the stopped agent end, and the live part comes back.
  std::string meta_agent;
  for (int i = 0; i < 200; ++i) {
    net::Response r = p.Call("GET", "/api/v1/nodes");
    meta_agent = Programs::Field(Programs::Json(r), {"meta", "agent"});
    if (r.status == 200 && meta_agent == "<missing>") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(meta_agent, "<missing>") << "the live part did not come back";
}

}  // namespace
