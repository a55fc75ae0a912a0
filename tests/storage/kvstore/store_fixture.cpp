/*
 * Gives each test a real database file in a temporary directory of its own, and raw access to its
 * buckets. SetUp opens the file and TearDown closes it; only after that is the directory member
 * destroyed and its contents deleted. Dump and PutRaw each run in a transaction of their own and
 * report failures through gtest, so they must not be called inside an open write transaction.
 */
#include "store_fixture.h"

#include <cstdlib>

namespace kvstore_test {

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, so it needs a writable string, which then holds the real
  // path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kvstore-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed deletion from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::map<std::string, std::string> Dump(kvstore::DB& db, std::string_view bucket,
                                        std::string_view index) {
  std::map<std::string, std::string> out;
  auto st = db.View(base::Context::Background(), [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * b, tx.GetBucket(bucket));
    if (b == nullptr) return base::Fail("no bucket " + std::string(bucket));
    if (!index.empty()) {
      ASSIGN_OR_RETURN(b, b->GetBucket(index));
      if (b == nullptr) return base::Fail("no index " + std::string(index));
    }
    engine::Cursor c = b->NewCursor();
    for (c.First(); c.Valid(); c.Next()) {
      if (!c.IsBucket()) out.emplace(std::string(c.key()), std::string(c.value()));
    }
    return c.status();
  });
  EXPECT_TRUE(st) << st.error().Text();
  return out;
}

void PutRaw(kvstore::DB& db, std::string_view bucket, std::string_view key,
            std::string_view value) {
  auto st = db.Update(base::Context::Background(), [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * b, tx.CreateBucketIfNotExists(bucket));
    return b->Put(key, value);
  });
  ASSERT_TRUE(st) << st.error().Text();
}

base::ContextPtr Cancelled() {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  return ctx;
}

void StoreTest::SetUp() {
  auto db = kvstore::DB::Open(ctx_, dir_.File("panel.db"));
  ASSERT_TRUE(db) << db.error().Text();
  db_ = std::move(*db);
}

void StoreTest::TearDown() {
  // gtest runs TearDown even after a fatal failure in SetUp, when db_ is still null.
  if (db_ != nullptr) {
    EXPECT_TRUE(db_->Close());
  }
}

std::string Key(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back('\0');
    first = false;
    out.append(p);
  }
  return out;
}

}  // namespace kvstore_test
