// Port forwards: index keys byte for byte, binding uniqueness, index upkeep, order and counts.
#include "storage/kvstore/nat_rule_repository.h"

#include <atomic>
#include <thread>

#include "domain/values.h"
#include "storage/kvstore/layout.h"
#include "storage/repository/errors.h"
#include "store_fixture.h"

namespace kvstore {
namespace {

using kvstore_test::Cancelled;
using kvstore_test::Dump;
using kvstore_test::Key;
using kvstore_test::PutRaw;
using Entries = std::map<std::string, std::string>;

domain::NATRule rule(std::string id, std::string node, std::string ip, std::int64_t port,
                     std::string protocol = "tcp") {
  domain::NATRule r;
  r.ID = std::move(id);
  r.NodeID = std::move(node);
  r.Name = r.ID;
  r.ExternalIP = std::move(ip);
  r.ExternalPort = port;
  r.Protocol = std::move(protocol);
  r.DestinationIP = "192.168.10.5";
  r.DestinationPort = port;
  r.LifecycleStatus = domain::kRuleActive;
  r.VerificationStatus = domain::kVerifyPendingApply;
  r.SortOrder = port;
  r.Enabled = true;
  r.Version = 1;
  return r;
}

class NATRuleRepositoryTest : public kvstore_test::StoreTest {
 protected:
  NATRuleRepository Rules() { return NATRuleRepository(*db_); }
  // Every NAT index and the records, for "nothing changed" comparisons.
  std::vector<Entries> Snapshot() {
    return {Dump(*db_, "nat_rules"), Dump(*db_, "idx", kNATRulesByNode),
            Dump(*db_, "idx", kNATRulesByExtPort), Dump(*db_, "idx", kNATRulesByVerificationStatus),
            Dump(*db_, "idx", kNATRulesByLifecycleStatus)};
  }
};

TEST_F(NATRuleRepositoryTest, IndexKeysAreExactBytes) {
  auto rules = Rules();
  domain::NATRule r = rule("nat_1", "sstp_Office", "FE80::1", 554, "TCP");
  r.LifecycleStatus = "Active";
  r.VerificationStatus = "PENDING_APPLY";
  ASSERT_TRUE(rules.Save(ctx_, r));
  EXPECT_EQ(Dump(*db_, "idx", kNATRulesByNode),
            (Entries{{Key({"sstp_Office", "nat_1"}), "nat_1"}}));
  EXPECT_EQ(Dump(*db_, "idx", kNATRulesByExtPort),
            (Entries{{Key({"fe80::1", "554", "tcp"}), "nat_1"}}));
  EXPECT_EQ(Dump(*db_, "idx", kNATRulesByVerificationStatus),
            (Entries{{Key({"pending_apply", "nat_1"}), "nat_1"}}));
  EXPECT_EQ(Dump(*db_, "idx", kNATRulesByLifecycleStatus),
            (Entries{{Key({"active", "nat_1"}), "nat_1"}}));
  EXPECT_EQ(Dump(*db_, "nat_rules").at("nat_1"), base::json::Encode(r));
  EXPECT_EQ(natExternalIndexKey("A.b", 80, "UDP"), std::string("a.b\0"
                                                               "80\0udp",
                                                               10));

  auto got = rules.Get(ctx_, "nat_1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(base::json::Encode(*got), base::json::Encode(r));
  auto missing = rules.Get(ctx_, "nat_2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(base::Wrap("get", missing.error()), repository::ErrNotFound));
}

TEST_F(NATRuleRepositoryTest, ResaveDropsEveryOldEntry) {
  auto rules = Rules();
  ASSERT_TRUE(rules.Save(ctx_, rule("nat_1", "sstp_a", "10.0.0.1", 80)));
  domain::NATRule moved = rule("nat_1", "sstp_b", "10.0.0.2", 8080, "udp");
  moved.VerificationStatus = domain::kVerifyApplied;
  moved.LifecycleStatus = domain::kRuleArchived;
  ASSERT_TRUE(rules.Save(ctx_, moved));
  EXPECT_EQ(Dump(*db_, "idx", kNATRulesByNode), (Entries{{Key({"sstp_b", "nat_1"}), "nat_1"}}));
  EXPECT_TRUE(Dump(*db_, "idx", kNATRulesByExtPort).empty()) << "archived rules hold no binding";
  EXPECT_EQ(Dump(*db_, "idx", kNATRulesByVerificationStatus),
            (Entries{{Key({"applied", "nat_1"}), "nat_1"}}));
  EXPECT_EQ(Dump(*db_, "idx", kNATRulesByLifecycleStatus),
            (Entries{{Key({"archived", "nat_1"}), "nat_1"}}));
}

// One scenario, step by step: each step saves a rule and expects success or the exact clash.
TEST_F(NATRuleRepositoryTest, BindingsAreHeldByOneRuleAtATime) {
  auto rules = Rules();
  const std::string clash554 =
      "nat rule with external binding " + Key({"10.0.0.1", "554", "tcp"}) + " already exists";
  auto disabled = [](domain::NATRule r) {
    r.Enabled = false;
    return r;
  };
  auto archived = [](domain::NATRule r) {
    r.LifecycleStatus = domain::kRuleArchived;
    return r;
  };
  struct Step {
    const char* name;
    domain::NATRule rule;
    std::string want_error;  // empty: succeeds
  };
  const std::vector<Step> steps = {
      {"first holder", rule("nat_1", "a", "10.0.0.1", 554), ""},
      {"same binding, enabled", rule("nat_2", "a", "10.0.0.1", 554), clash554},
      {"protocol case folds", rule("nat_2", "a", "10.0.0.1", 554, "TCP"), clash554},
      {"address case folds", rule("nat_2", "a", "10.0.0.1", 554), clash554},
      {"other protocol", rule("nat_3", "a", "10.0.0.1", 554, "udp"), ""},
      {"same binding, disabled", disabled(rule("nat_2", "a", "10.0.0.1", 554)), ""},
      {"second disabled sharer", disabled(rule("nat_4", "b", "10.0.0.1", 554)), ""},
      {"enabling a sharer", rule("nat_2", "a", "10.0.0.1", 554), clash554},
      {"holder saved again", rule("nat_1", "a", "10.0.0.1", 554), ""},
      {"holder archived", archived(rule("nat_1", "a", "10.0.0.1", 554)), ""},
      {"sharer takes it over", rule("nat_2", "a", "10.0.0.1", 554), ""},
      {"archived one back", rule("nat_1", "a", "10.0.0.1", 554), clash554},
  };
  for (const auto& s : steps) {
    const auto before = Snapshot();
    auto st = rules.Save(ctx_, s.rule);
    if (s.want_error.empty()) {
      EXPECT_TRUE(st) << s.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << s.name;
      EXPECT_EQ(st.error().Text(), s.want_error) << s.name;
      EXPECT_EQ(Snapshot(), before) << s.name << ": a refused save changes nothing";
    }
  }
  EXPECT_EQ(Dump(*db_, "idx", kNATRulesByExtPort),
            (Entries{{Key({"10.0.0.1", "554", "tcp"}), "nat_2"},
                     {Key({"10.0.0.1", "554", "udp"}), "nat_3"}}));
}

// The binding check and the binding write share one write transaction, so of many concurrent
// savers of one binding exactly one wins.
TEST_F(NATRuleRepositoryTest, ConcurrentSaversOfOneBindingHaveOneWinner) {
  constexpr int kSavers = 8;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSavers; ++i) {
    threads.emplace_back([&, i] {
      auto rules = Rules();
      auto st = rules.Save(ctx_, rule("nat_" + std::to_string(i), "a", "10.0.0.1", 554));
      if (st) {
        ++wins;
      } else {
        EXPECT_TRUE(st.error().Text().starts_with("nat rule with external binding "))
            << st.error().Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(Dump(*db_, "nat_rules").size(), 1u);
  EXPECT_EQ(Dump(*db_, "idx", kNATRulesByExtPort).size(), 1u);
}

TEST_F(NATRuleRepositoryTest, ListOrderAndCountByNode) {
  auto rules = Rules();
  domain::NATRule b443 = rule("nat_a", "n1", "10.0.0.1", 443);
  b443.Name = "b";
  domain::NATRule a443 = rule("nat_b", "n1", "10.0.0.2", 443);
  a443.Name = "a";
  domain::NATRule off = rule("nat_c", "n1", "10.0.0.1", 80);
  off.Enabled = false;
  domain::NATRule gone = rule("nat_d", "n1", "10.0.0.3", 22);
  gone.LifecycleStatus = domain::kRuleArchived;
  domain::NATRule other = rule("nat_e", "n2", "10.0.0.4", 8080);
  for (const auto& r : {b443, a443, off, gone, other}) ASSERT_TRUE(rules.Save(ctx_, r));

  auto list = rules.List(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"nat_d", "nat_c", "nat_b", "nat_a", "nat_e"}));

  struct Case {
    const char* node;
    std::int64_t want;
  };
  for (const Case& c : {Case{"n1", 3}, Case{"n2", 1}, Case{"N1", 0}, Case{"", 0}}) {
    auto n = rules.CountByNode(ctx_, c.node);
    ASSERT_TRUE(n) << c.node;
    EXPECT_EQ(*n, c.want) << c.node;
  }
}

TEST_F(NATRuleRepositoryTest, ErrorsBeforeAndInsideTheTransaction) {
  auto rules = Rules();
  auto st = rules.Save(Cancelled(), rule("", "a", "10.0.0.1", 80));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "nat rule id is required");
  st = rules.Save(Cancelled(), rule("nat_1", "a", "10.0.0.1", 80));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_TRUE(Dump(*db_, "nat_rules").empty());
  auto count = rules.CountByNode(Cancelled(), "a");
  ASSERT_FALSE(count);
  EXPECT_TRUE(base::Is(count.error(), base::ErrCanceled));

  PutRaw(*db_, "nat_rules", "nat_9", R"({"id":"nat_9","enabled":"yes"})");
  auto list = rules.List(ctx_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Text().starts_with("decode nat rule: ")) << list.error().Text();
  count = rules.CountByNode(ctx_, "a");
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().Text().starts_with("decode nat rule: "));
  st = rules.Save(ctx_, rule("nat_9", "a", "10.0.0.1", 80));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("decode existing nat rule: ")) << st.error().Text();
}

}  // namespace
}  // namespace kvstore
