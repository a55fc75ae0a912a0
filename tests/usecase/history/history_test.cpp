// The configuration history over a real store: one entry per change up to the bound, the oldest
// dropped as the next one comes; each kept entry gives back the document of its moment, whose
// hash it carries; no entry for a state that did not change; the line diff with the secrets
// masked; the recorder's worker.
#include <gtest/gtest.h>

#include <optional>

#include "base/log.h"
#include "storage/repository/errors.h"
#include "usecase/history/document_diff.h"
#include "usecase/history/query_service.h"
#include "usecase/history/recorder.h"
#include "usecase/recovery/document.h"
#include "usecase/recovery/seeded_controller.h"
#include "usecase/system/snapshot.h"

namespace usecase::history {
namespace {

using testsupport::SeededController;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ctl_.Seed(); }

  domain::ConfigHistoryEntry Record(const std::string& reason) {
    ctl_.Tick();
    auto entry = recorder_.Record(ctl_.ctx, reason);
    EXPECT_TRUE(entry) << entry.error().Text();
    EXPECT_TRUE(entry && entry->has_value()) << "no entry for " << reason;
    return entry && *entry ? **entry : domain::ConfigHistoryEntry{};
  }

  // Changes the office node's description to `text` through its update command.
  void Describe(const std::string& text) {
    ctl_.Tick();
    auto node = ctl_.env.nodes->Get(ctl_.ctx, "sstp_office");
    ASSERT_TRUE(node);
    usecase::node::UpdateInput in;
    in.Version = node->Version;
    in.Description = text;
    ASSERT_TRUE(ctl_.nodes.Update(ctl_.ctx, "sstp_office", in));
  }

  recovery::ConfigDocument DocumentOf(const std::string& id) {
    auto kept = query_.Get(ctl_.ctx, id);
    EXPECT_TRUE(kept) << kept.error().Text();
    if (!kept) return {};
    EXPECT_EQ(system::snapshotHash(kept->text), kept->entry.Hash);
    auto doc = recovery::ReadDocument(kept->text);
    EXPECT_TRUE(doc) << doc.error().Text();
    return doc ? *doc : recovery::ConfigDocument{};
  }

  SeededController ctl_;
  HistoryRecorder recorder_{ctl_.env.store, ctl_.clock, "deck-1", std::make_shared<base::Logger>()};
  HistoryQuery query_{ctl_.env.store, ctl_.clock, "deck-1"};
};

TEST_F(HistoryTest, KeepsTheLastHundredChangesEachWithItsOwnDocument) {
  std::vector<std::string> ids;
  for (int i = 0; i < 103; ++i) {
    Describe("change " + std::to_string(i));
    ids.push_back(Record("node.update").ID);
  }
  auto entries = query_.List(ctl_.ctx);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), kHistoryLimit);
  EXPECT_EQ(entries->front().ID, ids.back());
  EXPECT_EQ(entries->back().ID, ids[3]);
  for (int i : {0, 1, 2}) {
    EXPECT_TRUE(base::Is(query_.Get(ctl_.ctx, ids[i]).error(), repository::ErrNotFound));
  }
  // The oldest kept entry is rebuilt through all the others, and is the document of its moment.
  for (int i : {3, 50, 102}) {
    recovery::ConfigDocument doc = DocumentOf(ids[i]);
    ASSERT_EQ(doc.nodes.size(), 3u);
    EXPECT_EQ(doc.nodes[1].node.Description, "change " + std::to_string(i));
    EXPECT_EQ(doc.nodes[1].node.Password, "office-pass") << "a restore needs it";
    EXPECT_EQ(doc.meta.reason, "node.update");
  }
  const domain::ConfigHistoryEntry& newest = entries->front();
  EXPECT_EQ(newest.Action, "node.update");
  EXPECT_EQ(newest.Changes, 1);
  // Nothing of a dropped entry is left in the store.
  for (const auto& [key, value] : ctl_.env.Dump()) {
    for (int i : {0, 1, 2}) EXPECT_EQ(key.find(ids[i]), std::string::npos) << key;
  }
}

TEST_F(HistoryTest, AnUnchangedConfigurationAddsNoEntry) {
  const domain::ConfigHistoryEntry first = Record("node.create");
  EXPECT_EQ(first.Changes, 6);  // three nodes, two forwards and the policy
  ctl_.Tick();
  auto same = recorder_.Record(ctl_.ctx, "node.update");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());
  // The policy's audit action is not its snapshot reason.
  Describe("x");
  EXPECT_EQ(Record("network.access_policy.update").Action, "network.access.update");
  EXPECT_EQ(query_.List(ctl_.ctx)->size(), 2u);
}

// The diff between two entries, and against the configuration now: the changed node's host
// and password show as changed lines, the password only as a mask, the passphrase never.
TEST_F(HistoryTest, TheDiffShowsWhatChangedWithTheSecretsMasked) {
  const std::string before = Record("node.create").ID;
  ctl_.Tick();
  auto node = ctl_.env.nodes->Get(ctl_.ctx, "sstp_office");
  usecase::node::UpdateInput in;
  in.Version = node->Version;
  in.Host = "vpn2.office.example";
  in.Password = "office-pass-2";
  ASSERT_TRUE(ctl_.nodes.Update(ctl_.ctx, "sstp_office", in));
  const std::string after = Record("node.update").ID;

  auto diff = query_.Diff(ctl_.ctx, before, after);
  ASSERT_TRUE(diff) << diff.error().Text();
  const std::string& text = diff->diff;
  EXPECT_TRUE(text.starts_with("--- " + before + "\n+++ " + after + "\n")) << text;
  EXPECT_NE(text.find("@@ nodes/sstp_office @@\n"), std::string::npos) << text;
  EXPECT_NE(text.find("-    \"host\": \"vpn.office.example\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("+    \"host\": \"vpn2.office.example\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("-    \"password\": \"********\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("+    \"password\": \"******** (changed)\",\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("@@ nodes/sstp_branch @@"), std::string::npos) << "unchanged: not shown";
  for (std::string_view secret : {"office-pass", "wifi-pass-123", "branch-pass"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(diff->changed_sections, 2);  // the document's own fields and the node

  auto now = query_.Diff(ctl_.ctx, after, "");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->against, "current");
  EXPECT_EQ(now->from_hash, query_.List(ctl_.ctx)->front().Hash);
  EXPECT_EQ(now->diff.find("@@ nodes/"), std::string::npos) << "nothing changed since";
  EXPECT_NE(now->diff.find("@@ document @@"), std::string::npos);
  EXPECT_TRUE(base::Is(query_.Diff(ctl_.ctx, "hist_404", "").error(), repository::ErrNotFound));
  EXPECT_TRUE(base::Is(query_.Diff(ctl_.ctx, before, "hist_404").error(), repository::ErrNotFound));
}

TEST(DocumentDiffTest, EqualDocumentsHaveNoChangesAndSecretsStayMaskedWhenEqual) {
  recovery::ConfigDocument doc;
  doc.version = "v1";
  doc.network_access_policy.ID = "network_access_policy";
  doc.network_access_policy.WiFiPSK = "wifi-pass-123";
  EXPECT_EQ(DiffDocuments(doc, "a", doc, "b").text, "# no changes\n");
  recovery::ConfigDocument other = doc;
  other.network_access_policy.WiFiSSID = "deck";
  const std::string text = DiffDocuments(doc, "a", other, "b").text;
  EXPECT_NE(text.find(" \"wifi_psk\": \"********\""), std::string::npos) << text;
  EXPECT_NE(text.find("+  \"wifi_ssid\": \"deck\""), std::string::npos) << text;
  EXPECT_EQ(text.find("wifi-pass-123"), std::string::npos);
}

// The worker takes an entry for a request, and the one pending when it is stopped.
TEST_F(HistoryTest, TheRecorderTakesEntriesInTheBackground) {
  recorder_.RecordAsync("node.create");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return query_.List(ctl_.ctx)->size() == 1; }));
  Describe("y");
  recorder_.RecordAsync(" ");
  recorder_.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5)));
  auto entries = query_.List(ctl_.ctx);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->front().Reason, "unspecified");
  recorder_.RecordAsync("node.update");  // stopped: dropped
  EXPECT_EQ(query_.List(ctl_.ctx)->size(), 2u);
}

}  // namespace
}  // namespace usecase::history
