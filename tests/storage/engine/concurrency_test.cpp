// Readers keep their snapshot while the writer commits, frees and reuses pages and grows the
// file; writers are serialised; a second opener of a locked file gives up after the timeout.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "storage/engine/db.h"
#include "test_util.h"

namespace engine {
namespace {

using engine_test::TempDir;

constexpr int kKeysPerTx = 400;
constexpr int kKept = 3;  // transaction i deletes the keys that transaction i - kKept wrote

std::string key(int tx, int j) { return "k" + std::to_string(tx) + "-" + std::to_string(j); }

// Checks that a snapshot is exactly the state after the transaction named in "v"; returns a
// digest of it, or -1 on a mismatch.
long snapshot(Tx& tx) {
  auto b = tx.GetBucket("b");
  if (!b || *b == nullptr) return -1;
  auto v = (*b)->Get("v");
  if (!v || !*v) return -1;
  const int version = std::stoi(std::string(**v));
  long count = 0;
  uint64_t digest = static_cast<uint64_t>(version);
  Cursor c = (*b)->NewCursor();
  for (c.First(); c.Valid(); c.Next()) {
    if (c.key() == "v") continue;
    const int from = std::stoi(std::string(c.key().substr(1)));
    if (from <= version - kKept || from > version) return -1;
    if (c.value() != std::string(200, static_cast<char>('a' + from % 26))) return -1;
    ++count;
    digest = digest * 31 + c.key().size();
  }
  if (!c.status()) return -1;
  const long want = static_cast<long>(std::min(version, kKept)) * kKeysPerTx;
  return count == want ? static_cast<long>(digest >> 1) : -1;
}

TEST(ConcurrencyTest, ReadersKeepTheirSnapshot) {
  TempDir dir;
  auto db = DB::Open(dir.File("c.db"), DB::Options{});
  ASSERT_TRUE(db) << db.error().Text();
  DB& store = **db;
  auto write = [&](int version) {
    return store.Update([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
      for (int j = 0; j < kKeysPerTx; ++j) {
        RETURN_IF_ERROR(
            b->Put(key(version, j), std::string(200, static_cast<char>('a' + version % 26))));
        if (version > kKept) RETURN_IF_ERROR(b->Delete(key(version - kKept, j)));
      }
      return b->Put("v", std::to_string(version));
    });
  };
  ASSERT_TRUE(write(1));

  // One reader holds a single snapshot for the whole run; others start new ones repeatedly.
  std::atomic<bool> done{false};
  std::atomic<int> checks{0}, failures{0};
  auto long_reader = [&] {
    auto tx = store.Begin(false);
    if (!tx) return failures++, void();
    const long first = snapshot(**tx);
    if (first < 0) failures++;
    while (!done) {
      if (snapshot(**tx) != first) failures++;
      checks++;
    }
  };
  auto short_reader = [&] {
    while (!done) {
      base::Status st = store.View([&](Tx& tx) -> base::Status {
        const long a = snapshot(tx);
        const long b = snapshot(tx);
        if (a < 0 || a != b) failures++;
        checks++;
        return base::Ok();
      });
      if (!st) failures++;
    }
  };
  std::vector<std::thread> readers;
  readers.emplace_back(long_reader);
  readers.emplace_back(short_reader);
  readers.emplace_back(short_reader);
  const uint64_t size_before = std::filesystem::file_size(dir.File("c.db"));
  for (int version = 2; version <= 40; ++version) ASSERT_TRUE(write(version));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(checks.load(), 3);
  // The file grew well past the first mapping while the readers ran.
  EXPECT_GT(std::filesystem::file_size(dir.File("c.db")), size_before + (1u << 20));
  ASSERT_TRUE(store.View([](Tx& tx) { return tx.Check(); }));
}

TEST(ConcurrencyTest, WritersAreSerialised) {
  TempDir dir;
  auto db = DB::Open(dir.File("w.db"), DB::Options{});
  ASSERT_TRUE(db);
  auto bump = [&] {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE((*db)->Update([](Tx& tx) -> base::Status {
        ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("n"));
        ASSIGN_OR_RETURN(auto v, b->Get("count"));
        const int n = v ? std::stoi(std::string(*v)) : 0;
        return b->Put("count", std::to_string(n + 1));
      }));
    }
  };
  std::thread a(bump), b(bump);
  a.join();
  b.join();
  ASSERT_TRUE((*db)->View([](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("n"));
    ASSIGN_OR_RETURN(auto v, b->Get("count"));
    EXPECT_EQ(v.value_or(""), "100");
    return base::Ok();
  }));
}

// Forks a child that opens `path` with `timeout`; returns its exit code: 0 opened, 1 timed out
// after at least ~the timeout, 2 anything else.
int openInChild(const std::string& path, std::chrono::milliseconds timeout) {
  const pid_t pid = fork();
  if (pid == 0) {
    DB::Options o;
    o.lock_timeout = timeout;
    const auto start = std::chrono::steady_clock::now();
    auto db = DB::Open(path, o);
    const auto took = std::chrono::steady_clock::now() - start;
    if (db) _exit(0);
    const bool timed_out = base::Is(db.error(), ErrTimeout) && took >= timeout * 9 / 10 &&
                           took < timeout + std::chrono::seconds(10);
    _exit(timed_out ? 1 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST(LockTest, SecondOpenerGivesUpAfterTheTimeout) {
  TempDir dir;
  const std::string path = dir.File("l.db");
  auto db = DB::Open(path, DB::Options{});
  ASSERT_TRUE(db);
  EXPECT_EQ(openInChild(path, std::chrono::milliseconds(400)), 1);
  // Within one process a second handle is refused the same way.
  DB::Options quick;
  quick.lock_timeout = std::chrono::milliseconds(100);
  auto again = DB::Open(path, quick);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrTimeout));
  ASSERT_TRUE((*db)->Close());
  EXPECT_EQ(openInChild(path, std::chrono::milliseconds(400)), 0);
}

}  // namespace
}  // namespace engine
