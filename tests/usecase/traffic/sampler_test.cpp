// The traffic sampler over a real store file and a host of the test's own whose interface
// counters it sets: one agent call and one write transaction per sample for all nodes, bytes in
// the slots of all three tiers, counter resets, shared and missing interfaces, an agent that
// fails, a node deleted while the sample ran, and expired slots dropped.
#include "usecase/traffic/sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "domain/node_aggregate.h"
#include "domain/values.h"
#include "storage/kvstore/traffic_history_repository.h"
#include "support/store_env.h"

namespace usecase::traffic {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const base::ContextPtr kBg = base::Context::Background();
// 2026-03-11T00:04:00Z: a minute before a 5-minute boundary.
const base::Time kT0 = base::Time::FromUnix(1773187440);
constexpr std::int64_t kDay = 1773187200;

// The host's interfaces, as the test sets them, and the calls made.
class CounterHost final : public port::HostStatus {
 public:
  void Set(std::string name, std::uint64_t rx, std::uint64_t tx) {
    std::lock_guard lock(mu_);
    for (domain::HostInterfaceMetric& m : metrics_.Interfaces) {
      if (m.Name == name) {
        m.RxBytes = rx;
        m.TxBytes = tx;
        return;
      }
    }
    metrics_.Interfaces.push_back({.Name = std::move(name), .RxBytes = rx, .TxBytes = tx});
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    std::erase_if(metrics_.Interfaces, [&](const auto& m) { return m.Name == name; });
  }
  void Fail(bool fail) { fail_ = fail; }
  // Runs during the next metrics call, between the sampler's read and its write.
  void During(std::function<void()> fn) { during_ = std::move(fn); }
  int Calls() const { return calls_.load(); }

  base::Result<port::AgentHealth> Health(const port::Ctx&) override { return port::AgentHealth{}; }
  base::Result<domain::HostMetrics> GetHostMetrics(const port::Ctx&,
                                                   const std::string& request_id) override {
    ++calls_;
    EXPECT_EQ(request_id, "traffic-sample");
    if (during_) std::exchange(during_, nullptr)();
    if (fail_) return base::Fail("agent unreachable");
    std::lock_guard lock(mu_);
    return metrics_;
  }

 private:
  std::mutex mu_;
  domain::HostMetrics metrics_;
  std::atomic<bool> fail_{false};
  std::function<void()> during_;
  std::atomic<int> calls_{0};
};

// A store that counts the transactions opened through it.
class CountingStore final : public repository::Store {
 public:
  explicit CountingStore(std::shared_ptr<repository::Store> inner) : inner_(std::move(inner)) {}
  base::Status View(const base::ContextPtr& ctx, const TxFn& fn) override {
    ++views;
    return inner_->View(ctx, fn);
  }
  base::Status Update(const base::ContextPtr& ctx, const TxFn& fn) override {
    ++updates;
    return inner_->Update(ctx, fn);
  }
  int views = 0, updates = 0;

 private:
  std::shared_ptr<repository::Store> inner_;
};

class SamplerTest : public ::testing::Test {
 protected:
  // A node whose runtime state says `status` on `iface`.
  void AddNode(const std::string& code, const std::string& iface,
               std::string_view status = domain::kStatusHealthy) {
    domain::NodeAggregate n = domain::NodeAggregate::Create(
        {.Code = code, .DisplayName = code, .Host = "vpn.example.net"}, code, kT0);
    n.runtime->EffectiveStatus = std::string(status);
    if (!iface.empty()) n.runtime->PPPInterface = iface;
    ASSERT_TRUE(env_.aggregates->Save(kBg, nullptr, n));
  }
  void SampleAt(std::int64_t secs_after_t0) {
    clock_->Set(kT0.Add(seconds(secs_after_t0)));
    auto st = sampler_.Sample(kBg);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // "<slot start after 00:00>:<rx>/<tx> " for each slot of the node in the tier.
  std::string Slots(const domain::TrafficTier& tier, const std::string& node) {
    auto slots = kvstore::TrafficHistoryRepository(*env_.db).Read(kBg, tier, node,
                                                                  kDay - 86400 * 40, kDay + 86400);
    EXPECT_TRUE(slots);
    std::string out;
    for (const auto& s : *slots) {
      out += std::to_string(s.start - kDay) + ":" + std::to_string(s.rx_bytes) + "/" +
             std::to_string(s.tx_bytes) + " ";
    }
    return out;
  }

  testsupport::StoreEnv env_;
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>(env_.store);
  std::shared_ptr<CounterHost> host_ = std::make_shared<CounterHost>();
  std::shared_ptr<base::FixedClock> clock_ = std::make_shared<base::FixedClock>(kT0);
  Sampler sampler_{store_, host_, clock_, nullptr};
};

TEST_F(SamplerTest, OneCallAndOneWritePerSampleForAllNodes) {
  for (int i = 0; i < 5; ++i) {
    AddNode("n" + std::to_string(i), "ppp" + std::to_string(i));
    host_->Set("ppp" + std::to_string(i), 1000, 100);
  }
  host_->Set("eth0", 5, 5);  // the uplink belongs to no node
  SampleAt(0);               // readings only
  EXPECT_EQ(Slots(domain::kTraffic5Min, "sstp_n0"), "");
  for (int i = 0; i < 5; ++i) host_->Set("ppp" + std::to_string(i), 1000 + 600 * (i + 1), 160);
  store_->views = store_->updates = 0;
  SampleAt(60);  // 00:04 → 00:05, one slot
  EXPECT_EQ(host_->Calls(), 2);
  EXPECT_EQ(store_->views, 1);
  EXPECT_EQ(store_->updates, 1);
  SampleStats s = sampler_.LastSample();
  EXPECT_EQ(s.live, 5u);
  EXPECT_EQ(s.read, 5u);
  EXPECT_EQ(s.recorded, 5u);
  EXPECT_EQ(s.slot_adds, 15u);  // one slot in each of three tiers
  EXPECT_EQ(s.write_transactions, 1u);
  EXPECT_EQ(Slots(domain::kTraffic5Min, "sstp_n2"), "0:1800/60 ");
  EXPECT_EQ(Slots(domain::kTrafficHourly, "sstp_n2"), "0:1800/60 ");
  EXPECT_EQ(Slots(domain::kTrafficDaily, "sstp_n4"), "0:3000/60 ");
}

TEST_F(SamplerTest, BytesAreSpreadOverTheSlotsTheyCrossAndResetsCountOnce) {
  AddNode("a", "ppp0");
  host_->Set("ppp0", 1000, 100);
  SampleAt(0);
  host_->Set("ppp0", 2200, 300);
  SampleAt(120);  // 00:04 → 00:06: half in each 5-minute slot
  EXPECT_EQ(Slots(domain::kTraffic5Min, "sstp_a"), "0:600/100 300:600/100 ");
  // The interface came back (the tunnel reconnected): lower counters are the bytes since then.
  host_->Set("ppp0", 50, 5);
  SampleAt(180);
  EXPECT_EQ(Slots(domain::kTraffic5Min, "sstp_a"), "0:600/100 300:650/105 ");
  // It came back on another interface: its counters are its own since it appeared.
  host_->Remove("ppp0");
  host_->Set("ppp7", 70, 7);
  ASSERT_TRUE(env_.aggregates->Remove(kBg, "sstp_a"));
  AddNode("a", "ppp7");
  SampleAt(240);
  EXPECT_EQ(Slots(domain::kTraffic5Min, "sstp_a"), "300:70/7 ")
      << "the deleted node's history went";
  // The hour and the day hold the same bytes as their 5-minute slots.
  EXPECT_EQ(Slots(domain::kTrafficHourly, "sstp_a"), "0:70/7 ");
  EXPECT_EQ(Slots(domain::kTrafficDaily, "sstp_a"), "0:70/7 ");
}

TEST_F(SamplerTest, OnlyLiveNodesWithTheirOwnInterfaceAreRecorded) {
  AddNode("up", "ppp0");
  AddNode("degraded", "ppp1", domain::kStatusDegraded);
  AddNode("stopped", "ppp2", domain::kStatusStopped);  // its old interface may be another's now
  AddNode("failed", "ppp3", domain::kStatusError);
  AddNode("nowhere", "");
  AddNode("gone", "ppp9");  // its interface is not on the host
  AddNode("twin_a", "ppp5");
  AddNode("twin_b", "ppp5");  // two live nodes on one interface: neither can be told apart
  for (const char* i : {"ppp0", "ppp1", "ppp2", "ppp3", "ppp5"}) host_->Set(i, 100, 10);
  SampleAt(0);
  for (const char* i : {"ppp0", "ppp1", "ppp2", "ppp3", "ppp5"}) host_->Set(i, 200, 20);
  SampleAt(30);
  SampleStats s = sampler_.LastSample();
  EXPECT_EQ(s.live, 5u);  // up, degraded, gone and the twins
  EXPECT_EQ(s.read, 4u);
  EXPECT_EQ(s.shared, 2u);
  EXPECT_EQ(s.recorded, 2u);
  EXPECT_EQ(Slots(domain::kTraffic5Min, "sstp_up"), "0:100/10 ");
  EXPECT_EQ(Slots(domain::kTraffic5Min, "sstp_degraded"), "0:100/10 ");
  for (const char* id :
       {"sstp_stopped", "sstp_failed", "sstp_nowhere", "sstp_gone", "sstp_twin_a", "sstp_twin_b"}) {
    EXPECT_EQ(Slots(domain::kTraffic5Min, id), "") << id;
  }
}

TEST_F(SamplerTest, AFailedAgentCallWritesNothingAndTheNextSampleCoversTheGap) {
  AddNode("a", "ppp0");
  host_->Set("ppp0", 0, 0);
  SampleAt(0);
  host_->Fail(true);
  store_->updates = 0;
  clock_->Set(kT0.Add(seconds(60)));
  auto st = sampler_.Sample(kBg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read interface counters: agent unreachable");
  EXPECT_EQ(store_->updates, 0);
  host_->Fail(false);
  host_->Set("ppp0", 1200, 0);
  SampleAt(120);  // the reading of 00:04 still stands
  EXPECT_EQ(Slots(domain::kTraffic5Min, "sstp_a"), "0:600/0 300:600/0 ");
  // A reading older than an hour places nothing; the next one counts again.
  host_->Set("ppp0", 5000, 0);
  SampleAt(120 + 3601);
  host_->Set("ppp0", 5100, 0);
  SampleAt(120 + 3661);
  EXPECT_EQ(Slots(domain::kTrafficHourly, "sstp_a"), "0:1200/0 3600:100/0 ");
}

TEST_F(SamplerTest, ANodeDeletedDuringTheSampleGetsNoHistoryBack) {
  AddNode("a", "ppp0");
  AddNode("b", "ppp1");
  host_->Set("ppp0", 0, 0);
  host_->Set("ppp1", 0, 0);
  SampleAt(0);
  host_->Set("ppp0", 10, 10);
  host_->Set("ppp1", 10, 10);
  host_->During([&] { ASSERT_TRUE(env_.aggregates->Remove(kBg, "sstp_a")); });
  SampleAt(60);
  EXPECT_EQ(Slots(domain::kTraffic5Min, "sstp_a"), "");
  EXPECT_EQ(Slots(domain::kTraffic5Min, "sstp_b"), "0:10/10 ");
  EXPECT_EQ(sampler_.LastSample().recorded, 1u);
}

TEST_F(SamplerTest, SlotsPastTheirTierAreDropped) {
  AddNode("a", "ppp0");
  kvstore::TrafficHistoryRepository history(*env_.db);
  // Three days ago: past the 5-minute tier's 48 hours, within the hourly tier's 90 days.
  const std::int64_t old = kDay - 3 * 86400;
  for (const domain::TrafficTier& tier : domain::kTrafficTiers) {
    ASSERT_TRUE(history.Add(kBg, tier, {{"sstp_a", old, 1, 1}}));
  }
  host_->Set("ppp0", 0, 0);
  SampleAt(0);
  EXPECT_EQ(Slots(domain::kTraffic5Min, "sstp_a"), "");
  EXPECT_EQ(Slots(domain::kTrafficHourly, "sstp_a"), "-259200:1/1 ");
  EXPECT_EQ(Slots(domain::kTrafficDaily, "sstp_a"), "-259200:1/1 ");
  // Pruning rides along at most every few minutes: a sample in between that records nothing
  // writes nothing.
  host_->Remove("ppp0");
  store_->updates = 0;
  SampleAt(60);
  EXPECT_EQ(store_->updates, 0);
  EXPECT_EQ(sampler_.LastSample().write_transactions, 0u);
}

}  // namespace
}  // namespace usecase::traffic
