// The access policy, jobs, the audit log, system events and the storage info.
#include "domain/actor.h"
#include "domain/values.h"
#include "storage/kvstore/api_token_repository.h"
#include "storage/kvstore/audit_log_repository.h"
#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/job_repository.h"
#include "storage/kvstore/layout.h"
#include "storage/kvstore/network_access_policy_repository.h"
#include "storage/kvstore/retention.h"
#include "storage/kvstore/store.h"
#include "storage/kvstore/system_event_repository.h"
#include "storage/repository/errors.h"
#include "store_fixture.h"

namespace kvstore {
namespace {

using kvstore_test::Cancelled;
using kvstore_test::Dump;
using kvstore_test::PutRaw;

using RecordsTest = kvstore_test::StoreTest;

// The record's own ID does not choose the key. The first save carries "something_else" and the
// second the constant ID, yet the bucket ends with one entry, under "policy", holding the second
// record.
TEST_F(RecordsTest, PolicyLivesUnderOneKey) {
  NetworkAccessPolicyRepository policies(*db_);
  auto none = policies.Get(ctx_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), repository::ErrNotFound));

  domain::NetworkAccessPolicy p;
  p.ID = "something_else";
  p.Enabled = true;
  p.InterfaceName = "wlan0";
  p.AccessMode = domain::kAccessWiFiAP;
  p.WiFiPSK = "secret-passphrase";
  p.Version = 2;
  ASSERT_TRUE(policies.Save(ctx_, p));
  p.ID = std::string(domain::kNetworkAccessPolicyID);
  p.InterfaceName = "wlan1";
  ASSERT_TRUE(policies.Save(ctx_, p));
  const auto stored = Dump(*db_, "network_access");
  ASSERT_EQ(stored.size(), 1u);
  // Checks the raw bytes, not only what Get returns: the entry is exactly the JSON of the last
  // saved record, so nothing of the first save, such as wlan0, is left in it.
  EXPECT_EQ(stored.at("policy"), base::json::Encode(p));
  auto got = policies.Get(ctx_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->InterfaceName, "wlan1");
  EXPECT_EQ(got->WiFiPSK, "secret-passphrase");

  // An empty ID is refused even though the ID plays no part in the key.
  p.ID.clear();
  auto st = policies.Save(ctx_, p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "network access policy id is required");
  // "[]" is valid JSON but not an object. Get must report such a record as a decode error and not
  // as a missing policy.
  PutRaw(*db_, "network_access", "policy", "[]");
  auto bad = policies.Get(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("decode network access policy: "));
}

TEST_F(RecordsTest, JobsNewestFirstAndWholeRecordSaves) {
  JobRepository jobs(*db_);
  auto job = [](std::int64_t nanos) {
    domain::Job j;
    j.CreatedAt = base::Time::FromUnixNano(nanos);
    j.ID = domain::JobID(j.CreatedAt);
    j.JobType = domain::kJobNodeCreate;
    j.Status = domain::kJobPending;
    j.Version = 1;
    return j;
  };
  // Ids sort by byte, not by number: "job_900" > "job_1000". The list follows the times.
  ASSERT_TRUE(jobs.Save(ctx_, job(900)));
  ASSERT_TRUE(jobs.Save(ctx_, job(1000)));
  ASSERT_TRUE(jobs.Save(ctx_, job(950)));
  // The ID comes from the creation time, so job(900) again yields "job_900" and this save replaces
  // the pending record. Four saves therefore leave three entries, which the last check of this
  // test counts.
  domain::Job done = job(900);
  done.Status = domain::kJobSucceeded;
  done.Version = 3;
  done.StartedAt = base::Time::FromUnixNano(2000);
  ASSERT_TRUE(jobs.Save(ctx_, done));

  auto list = jobs.List(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> ids;
  for (const auto& j : *list) ids.push_back(j.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"job_1000", "job_950", "job_900"}));

  // By status: only the matches, in the same order.
  auto pending = jobs.ListWithStatus(ctx_, domain::kJobPending);
  ASSERT_TRUE(pending) << pending.error().Text();
  ids.clear();
  for (const auto& j : *pending) ids.push_back(j.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"job_1000", "job_950"}));
  auto succeeded = jobs.ListWithStatus(ctx_, domain::kJobSucceeded);
  ASSERT_TRUE(succeeded) << succeeded.error().Text();
  ASSERT_EQ(succeeded->size(), 1u);
  EXPECT_EQ(succeeded->front().ID, "job_900");
  // A status that no job has gives an empty list and no error, unlike Get with an unknown ID,
  // which gives ErrNotFound.
  auto running = jobs.ListWithStatus(ctx_, domain::kJobRunning);
  ASSERT_TRUE(running) << running.error().Text();
  EXPECT_TRUE(running->empty());

  auto got = jobs.Get(ctx_, "job_900");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Status, domain::kJobSucceeded);
  EXPECT_EQ(got->StartedAt, done.StartedAt);
  // FinishedAt was never set, so it must come back absent and not as a zero time.
  EXPECT_FALSE(got->FinishedAt.has_value());
  auto missing = jobs.Get(ctx_, "job_1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), repository::ErrNotFound));

  domain::Job no_id = job(5);
  no_id.ID.clear();
  auto st = jobs.Save(ctx_, no_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "job id is required");
  // job(7) would be accepted with a live context, so the cancelled one is the only reason for this
  // failure.
  st = jobs.Save(Cancelled(), job(7));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  // Neither refused save left a record: still only 900, 950 and 1000.
  EXPECT_EQ(Dump(*db_, "jobs").size(), 3u);
}

TEST_F(RecordsTest, AuditLogNewestFirst) {
  AuditLogRepository audit(*db_);
  for (std::int64_t nanos : {30, 10, 20}) {
    domain::AuditLog e;
    e.CreatedAt = base::Time::FromUnixNano(nanos);
    e.ID = domain::AuditID(e.CreatedAt);
    e.Action = domain::kJobNodeCreate;
    e.Result = domain::kAuditAccepted;
    ASSERT_TRUE(audit.Save(ctx_, e));
  }
  auto list = audit.List(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> ids;
  for (const auto& e : *list) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"audit_30", "audit_20", "audit_10"}));
  EXPECT_EQ(Dump(*db_, "audit_logs").at("audit_10"),
            R"({"id":"audit_10","action":"node.create","object_type":"","object_id":"",)"
            R"("result_status":"accepted","created_at":"1970-01-01T00:00:00.00000001Z",)"
            R"("actor":"system"})");
  auto st = audit.Save(ctx_, domain::AuditLog{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "audit log id is required");
}

// An entry names the actor its writer set, else the one its context works for, else "system";
// an entry written before actors were recorded reads and answers as it always did.
TEST_F(RecordsTest, AuditEntriesNameTheirActor) {
  AuditLogRepository audit(*db_);
  auto entry = [](std::int64_t nanos, std::string actor) {
    domain::AuditLog e;
    e.CreatedAt = base::Time::FromUnixNano(nanos);
    e.ID = domain::AuditID(e.CreatedAt);
    e.Action = domain::kJobNodeStart;
    e.Result = domain::kAuditAccepted;
    e.Actor = std::move(actor);
    return e;
  };
  ASSERT_TRUE(audit.Save(domain::WithActor(ctx_, "alice"), entry(1, "")));
  ASSERT_TRUE(audit.Save(domain::WithActor(ctx_, "alice"), entry(2, "watch")));
  ASSERT_TRUE(audit.Save(ctx_, entry(3, "")));
  const std::string older =
      R"({"id":"audit_4","action":"node.start","object_type":"node","object_id":"sstp_a",)"
      R"("result_status":"accepted","created_at":"1970-01-01T00:00:00.000000004Z"})";
  PutRaw(*db_, kAuditLogsBucket, "audit_4", older);
  auto list = audit.List(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> actors;
  for (const auto& e : *list) actors.push_back(e.Actor);
  EXPECT_EQ(actors, (std::vector<std::string>{"", "system", "watch", "alice"}));
  EXPECT_EQ(base::json::Encode(list->front()), older);
}

TEST_F(RecordsTest, APITokensByName) {
  APITokenRepository tokens(*db_);
  for (std::string name : {"zed", "alice", "bob"}) {
    domain::APIToken t;
    t.Name = name;
    t.Role = domain::kRoleViewer;
    t.Digest = std::string(64, 'a');
    t.CreatedAt = base::Time::FromUnix(1718000000);
    t.Version = 1;
    ASSERT_TRUE(tokens.Save(ctx_, t));
  }
  auto list = tokens.List(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> names;
  for (const auto& t : *list) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "zed"}));
  EXPECT_EQ(Dump(*db_, "api_tokens").at("bob"),
            R"({"name":"bob","role":"viewer","digest":")" + std::string(64, 'a') +
                R"(","created_at":"2024-06-10T06:13:20Z","expires_at":null,"last_used_at":null,)"
                R"("version":1})");
  ASSERT_TRUE(tokens.Delete(ctx_, "bob"));
  ASSERT_TRUE(tokens.Delete(ctx_, "bob"));  // already gone: no error
  auto gone = tokens.Get(ctx_, "bob");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), repository::ErrNotFound));
  auto kept = tokens.Get(ctx_, "zed");
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->Role, "viewer");
  EXPECT_FALSE(tokens.Save(ctx_, domain::APIToken{}));
}

// Ids carry the creation time in nanoseconds at a fixed width, so key order is age order.
constexpr std::int64_t kT0 = 1718000000000000000;

// The same i gives the same creation time and so the same ID. Saving jobAt(2, ...) twice with
// different statuses therefore updates one job, "job_1718000000000000002", instead of adding a
// second.
domain::Job jobAt(std::int64_t i, std::string_view status) {
  domain::Job j;
  j.CreatedAt = base::Time::FromUnixNano(kT0 + i);
  j.ID = domain::JobID(j.CreatedAt);
  j.JobType = domain::kJobNodeCreate;
  j.Status = status;
  j.Version = 1;
  return j;
}

// As with jobAt, i is an offset in nanoseconds from kT0, so a larger i means a younger entry.
domain::AuditLog entryAt(std::int64_t i) {
  domain::AuditLog e;
  e.CreatedAt = base::Time::FromUnixNano(kT0 + i);
  e.ID = domain::AuditID(e.CreatedAt);
  e.Action = domain::kJobNodeCreate;
  e.Result = domain::kAuditAccepted;
  return e;
}

// The keys are built by hand and not with domain::JobID or domain::AuditID, so the tests also
// notice a change in the ID format.
std::string jobKey(std::int64_t i) { return "job_" + std::to_string(kT0 + i); }
std::string auditKey(std::int64_t i) { return "audit_" + std::to_string(kT0 + i); }

// The entries of a bucket, oldest first.
std::vector<std::string> keysOf(DB& db, std::string_view bucket) {
  std::vector<std::string> keys;
  // Dump returns a std::map, which iterates in byte order. That is age order only because the IDs
  // here have equal width; "job_1000" would come before "job_900".
  for (const auto& [k, v] : Dump(db, bucket)) keys.push_back(k);
  return keys;
}

// The entry count the bucket keeps for its retention.
std::uint64_t keptCount(DB& db, std::string_view bucket) {
  // If the transaction fails, the EXPECT records it and the function goes on to return n, so a
  // caller's comparison may fail as well.
  std::uint64_t n = 0;
  EXPECT_TRUE(db.View(base::Context::Background(), [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * b, RequireBucket(tx, bucket, "missing"));
    ASSIGN_OR_RETURN(n, RetainedCount(*b));
    return base::Ok();
  }));
  return n;
}

// With a limit of 5, jobs 1 (pending) and 2 (running) are the oldest but cannot go. From the sixth
// job on, each insert removes the oldest finished one, so 3 to 10 disappear and 11, 12 and 13
// remain beside the two protected jobs.
TEST_F(RecordsTest, JobsBeyondTheLimitGoOldestFirstButNeverPendingOrRunning) {
  JobRepository jobs(*db_, 5);
  ASSERT_TRUE(jobs.Save(ctx_, jobAt(1, domain::kJobPending)));
  ASSERT_TRUE(jobs.Save(ctx_, jobAt(2, domain::kJobRunning)));
  for (std::int64_t i = 3; i <= 13; ++i) {
    // Alternating the outcome shows that succeeded and failed jobs are both removable: the pruned
    // range 3 to 10 contains four of each.
    ASSERT_TRUE(jobs.Save(ctx_, jobAt(i, i % 2 ? domain::kJobSucceeded : domain::kJobFailed)));
  }
  EXPECT_EQ(keysOf(*db_, "jobs"),
            (std::vector<std::string>{jobKey(1), jobKey(2), jobKey(11), jobKey(12), jobKey(13)}));
  EXPECT_EQ(keptCount(*db_, "jobs"), 5u);
  // A job moving on is no new job: nothing counts or goes.
  ASSERT_TRUE(jobs.Save(ctx_, jobAt(2, domain::kJobSucceeded)));
  ASSERT_TRUE(jobs.Save(ctx_, jobAt(13, domain::kJobFailed)));
  EXPECT_EQ(keysOf(*db_, "jobs").size(), 5u);
  // Once finished, the old one goes with the next new job.
  ASSERT_TRUE(jobs.Save(ctx_, jobAt(14, domain::kJobSucceeded)));
  // Job 2 has succeeded by now and is the oldest finished job, so it makes room for 14. Job 1 is
  // older still but pending, so it stays.
  EXPECT_EQ(keysOf(*db_, "jobs"),
            (std::vector<std::string>{jobKey(1), jobKey(11), jobKey(12), jobKey(13), jobKey(14)}));
  EXPECT_EQ(jobs.Get(ctx_, jobKey(1))->Status, domain::kJobPending);
}

TEST_F(RecordsTest, AuditEntriesBeyondTheLimitGoOldestFirst) {
  AuditLogRepository audit(*db_, 3);
  // Age is taken from the key, not from the order of saving. 5, 1, 4 fill the limit of 3; then 2
  // pushes out 1, 3 pushes out 2, and 6 pushes out 3, leaving 4, 5 and 6.
  for (std::int64_t i : {5, 1, 4, 2, 3, 6}) ASSERT_TRUE(audit.Save(ctx_, entryAt(i)));
  EXPECT_EQ(keysOf(*db_, "audit_logs"),
            (std::vector<std::string>{auditKey(4), auditKey(5), auditKey(6)}));
  EXPECT_EQ(keptCount(*db_, "audit_logs"), 3u);
}

// A file written before the count was kept is counted once, at its next insert; a limit far
// below what a bucket holds is reached over several inserts, each removing a bounded number.
TEST_F(RecordsTest, RetentionCountsAnOlderFileAndPrunesInBoundedSteps) {
  // Writing past the repository leaves no stored count behind, which is the state of an older
  // file.
  for (std::int64_t i = 1; i <= 200; ++i) {
    PutRaw(*db_, "audit_logs", auditKey(i), base::json::Encode(entryAt(i)));
  }
  EXPECT_EQ(keptCount(*db_, "audit_logs"), 200u);  // counted by a walk: nothing kept yet
  AuditLogRepository audit(*db_, 100);
  ASSERT_TRUE(audit.Save(ctx_, entryAt(201)));
  // The insert makes 201 entries, 101 over the limit, but removes only kMaxPrunedPerInsert of
  // them. The expectations here and below fit together only while that constant lies between 51
  // and 101: a smaller one would need a third insert, a larger one would stop at the limit first.
  EXPECT_EQ(keysOf(*db_, "audit_logs").size(), 201 - kMaxPrunedPerInsert);
  EXPECT_EQ(keptCount(*db_, "audit_logs"), 201 - kMaxPrunedPerInsert);
  ASSERT_TRUE(audit.Save(ctx_, entryAt(202)));
  std::vector<std::string> keys = keysOf(*db_, "audit_logs");
  ASSERT_EQ(keys.size(), 100u);
  // Of 202 entries the oldest 102 are gone, which leaves 103 to 202, exactly 100.
  EXPECT_EQ(keys.front(), auditKey(103));
  EXPECT_EQ(keys.back(), auditKey(202));
  EXPECT_EQ(keptCount(*db_, "audit_logs"), 100u);
}

// The limits reach the repositories of every store transaction, and a discarded transaction
// leaves the count as it was.
TEST_F(RecordsTest, TheStoreHandsItsRetentionToEachTransaction) {
  // The two limits differ so that swapping them would show: after three rounds two jobs but only
  // one audit entry may be left.
  Store store(*db_, Retention{.jobs = 2, .audit_logs = 1});
  for (std::int64_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(store.Update(ctx_, [&](repository::Tx& tx) -> base::Status {
      RETURN_IF_ERROR(tx.Jobs().Save(ctx_, jobAt(i, domain::kJobSucceeded)));
      return tx.AuditLogs().Save(ctx_, entryAt(i));
    }));
  }
  EXPECT_EQ(keysOf(*db_, "jobs"), (std::vector<std::string>{jobKey(2), jobKey(3)}));
  EXPECT_EQ(keysOf(*db_, "audit_logs"), (std::vector<std::string>{auditKey(3)}));
  // Inside this transaction job 4 would push out job 2. The failure must undo the insert, the
  // removal and the changed count together, so both jobs and a count of 2 are found afterwards.
  auto failed = store.Update(ctx_, [&](repository::Tx& tx) -> base::Status {
    RETURN_IF_ERROR(tx.Jobs().Save(ctx_, jobAt(4, domain::kJobSucceeded)));
    return base::Fail("later step failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(keysOf(*db_, "jobs"), (std::vector<std::string>{jobKey(2), jobKey(3)}));
  EXPECT_EQ(keptCount(*db_, "jobs"), 2u);
}

TEST_F(RecordsTest, EventsAreOnlyReadInKeyOrder) {
  SystemEventRepository events(*db_);
  auto empty = events.List(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // evt_b goes in first but evt_a is listed first, so the list does not follow insertion. It is
  // not oldest first either, since evt_a has the later date.
  PutRaw(*db_, "system_events", "evt_b", R"({"id":"evt_b","created_at":"2020-01-01T00:00:00Z"})");
  PutRaw(*db_, "system_events", "evt_a", R"({"id":"evt_a","created_at":"2021-01-01T00:00:00Z"})");
  auto list = events.List(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "evt_a");
  EXPECT_EQ((*list)[1].ID, "evt_b");

  // One undecodable record fails the whole list; it is not skipped, and the two good events are
  // not returned.
  PutRaw(*db_, "system_events", "evt_c", "{");
  auto bad = events.List(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("decode system event: ")) << bad.error().Text();
  // The damaged evt_c is still in the bucket, yet the error is the cancellation, so the context is
  // checked before that record is decoded.
  auto ended = events.List(Cancelled());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled));
}

// Events keyed by their time: the newest come first, and beyond the limit the oldest go.
TEST_F(RecordsTest, EventsNewestFirstAndBoundedToTheNewest) {
  SystemEventRepository events(*db_, 3);
  for (std::int64_t i : {2, 5, 1, 4, 3}) {
    const base::Time at = base::Time::FromUnix(1700000000 + i);
    ASSERT_TRUE(events.Add(ctx_, {.ID = domain::EventID(at), .Source = "watch", .CreatedAt = at}));
  }
  EXPECT_EQ(keptCount(*db_, "system_events"), 3u);
  auto newest = events.ListNewest(ctx_, 2);
  ASSERT_TRUE(newest) << newest.error().Text();
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].CreatedAt, base::Time::FromUnix(1700000005));
  EXPECT_EQ((*newest)[1].CreatedAt, base::Time::FromUnix(1700000004));
  auto all = events.ListNewest(ctx_, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->back().CreatedAt, base::Time::FromUnix(1700000003));
  EXPECT_FALSE(events.Add(ctx_, {}));  // an event needs its id

  // What came after an event, or after a time, oldest first and up to the limit.
  auto times = [&](std::string_view after, std::size_t limit) {
    auto r = events.ListAfter(ctx_, after, limit);
    EXPECT_TRUE(r) << r.error().Text();
    std::string out;
    for (const auto& e : r ? *r : std::vector<domain::SystemEvent>{}) {
      out += std::to_string(e.CreatedAt.UnixSeconds() - 1700000000) + " ";
    }
    return out;
  };
  const base::Time third = base::Time::FromUnix(1700000003);
  EXPECT_EQ(times(domain::EventID(third), 10), "4 5 ");
  EXPECT_EQ(times(domain::EventID(third.Add(std::chrono::seconds(-1))), 2), "3 4 ");
  EXPECT_EQ(times(domain::EventID(third.Add(std::chrono::nanoseconds(1))), 10), "4 5 ");
  EXPECT_EQ(times(domain::EventID(base::Time::FromUnix(1700000005)), 10), "");
  EXPECT_EQ(times("", 10), "3 4 5 ");
}

}  // namespace
}  // namespace kvstore
