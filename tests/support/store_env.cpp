/*
 * Opens a real database in a fresh temporary directory and builds repositories on it, plus a store
 * whose writes can be made to fail. FaultyStore hands transactions to an inner store together with
 * a callback that numbers the writes and returns ErrInjected for the armed number. The standalone
 * repositories take the database directly, so their writes are not counted. Dump walks the buckets
 * inside one View and flattens them into a map.
 */
#include "support/store_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "storage/kvstore/store.h"

namespace testsupport {

const base::Error ErrInjected("injected store failure");

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vpndeck-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl then holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

using base::ContextPtr;

FaultyStore::FaultyStore(kvstore::DB& db)
    : inner_(std::make_unique<kvstore::Store>(db, kvstore::Retention{},
                                              [this] { return CountWrite(); })) {}

base::Status FaultyStore::View(const ContextPtr& ctx, const TxFn& fn) {
  return inner_->View(ctx, fn);
}

base::Status FaultyStore::Update(const ContextPtr& ctx, const TxFn& fn) {
  return inner_->Update(ctx, fn);
}

// Turns the relative k into an absolute number: after five writes (0 to 4), k = 0 arms number 5
// and k = 2 arms number 7.
void FaultyStore::FailWriteAt(long k) { fail_at_ = k < 0 ? -1 : writes_.load() + k; }

base::Status FaultyStore::CountWrite() {
  // The counter moves on for the failed write too, so an armed failure strikes once and a retry
  // gets a new number.
  const long n = writes_++;
  if (n == fail_at_.load()) return base::Fail(ErrInjected);
  return base::Ok();
}

StoreEnv::StoreEnv() {
  auto opened = kvstore::DB::Open(base::Context::Background(), Path());
  if (!opened) {
    ADD_FAILURE() << opened.error().Text();
    std::abort();
  }
  db = std::move(opened).value();
  store = std::make_shared<FaultyStore>(*db);
  nodes = std::make_shared<kvstore::NodeRepository>(*db);
  aggregates = std::make_shared<kvstore::NodeAggregateRepository>(*db);
  services = std::make_shared<kvstore::NodeServiceRepository>(*db);
  routes = std::make_shared<kvstore::NodeRouteRepository>(*db);
  runtimes = std::make_shared<kvstore::NodeRuntimeStateRepository>(*db);
  monitors = std::make_shared<kvstore::MonitorPolicyRepository>(*db);
  nat_rules = std::make_shared<kvstore::NATRuleRepository>(*db);
  policies = std::make_shared<kvstore::NetworkAccessPolicyRepository>(*db);
  jobs = std::make_shared<kvstore::JobRepository>(*db);
  audits = std::make_shared<kvstore::AuditLogRepository>(*db);
  events = std::make_shared<kvstore::SystemEventRepository>(*db);
  info = std::make_shared<kvstore::SystemRepository>(*db);
}

// Closes the database while its directory still exists: dir is the first member, so it is removed
// last.
StoreEnv::~StoreEnv() { (void)db->Close(); }

std::map<std::string, std::string> StoreEnv::Dump() const {
  std::map<std::string, std::string> out;
  // A std::function, because the lambda has to call itself by name for nested buckets.
  std::function<base::Status(engine::Bucket&, const std::string&)> walk =
      [&](engine::Bucket& bucket, const std::string& prefix) -> base::Status {
    engine::Cursor c = bucket.NewCursor();
    for (c.First(); c.Valid(); c.Next()) {
      std::string key = prefix + std::string(c.key());
      if (!c.IsBucket()) {
        out[key] = std::string(c.value());
        continue;
      }
      ASSIGN_OR_RETURN(engine::Bucket * child, bucket.GetBucket(c.key()));
      RETURN_IF_ERROR(walk(*child, key + "/"));
    }
    return c.status();
  };
  base::Status st = db->View(base::Context::Background(), [&](engine::Tx& tx) -> base::Status {
    engine::Cursor c = tx.NewCursor();
    for (c.First(); c.Valid(); c.Next()) {
      ASSIGN_OR_RETURN(engine::Bucket * b, tx.GetBucket(c.key()));
      RETURN_IF_ERROR(walk(*b, std::string(c.key()) + "/"));
    }
    return c.status();
  });
  // A failed walk marks the test as failed but still returns the entries gathered so far.
  EXPECT_TRUE(st) << st.error().Text();
  return out;
}

base::Time TestNow() { return base::Time::FromUnixNano(1718000000123456789); }

std::shared_ptr<base::FixedClock> TestClock() {
  return std::make_shared<base::FixedClock>(TestNow());
}

}  // namespace testsupport
