#include "storage/kvstore/db.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "storage/kvstore/migrate.h"
#include "telemetry/registry.h"

namespace kvstore {
namespace {

// A null context counts as one that has not ended.
base::Status contextErr(const base::ContextPtr& ctx) {
  if (ctx != nullptr && ctx->Done()) return ctx->Err();
  return base::Ok();
}

// mkdir -p with mode 0755 for every directory it creates (std::filesystem would use 0777).
base::Status makeDirs(const std::filesystem::path& dir) {
  // A bare file name such as "state.db" has no parent path, so there is nothing to create.
  if (dir.empty()) return base::Ok();
  std::filesystem::path sofar;
  // For "data/db" this tries "data" and then "data/db", since mkdir creates one level at a time.
  for (const auto& part : dir) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), 0755) == 0) continue;
    // Saved at once, because the stat call below may overwrite errno.
    const int err = errno;
    struct stat st;
    // EEXIST also comes back for a plain file, so the type is checked. stat follows symbolic
    // links, so a link to a directory is accepted; anything else in the way is reported as
    // ENOTDIR.
    if (err == EEXIST && ::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::Fail("mkdir " + sofar.string() + ": " +
                      std::strerror(err == EEXIST ? ENOTDIR : err));
  }
  return base::Ok();
}

}  // namespace

DB::~DB() { (void)Close(); }

base::Result<std::unique_ptr<DB>> DB::Open(const base::ContextPtr& ctx, const std::string& path) {
  RETURN_IF_ERROR(contextErr(ctx));
  if (path.empty()) return base::Fail("empty db path");
  if (auto st = makeDirs(std::filesystem::path(path).parent_path()); !st) {
    return base::Fail(base::Wrap("create db dir", st.error()));
  }
  auto store =
      engine::DB::Open(path, engine::DB::Options{.lock_timeout = kLockTimeout, .file_mode = 0600});
  if (!store) return base::Fail(base::Wrap("open store file", store.error()));

  auto db = std::make_unique<DB>();
  db->path_ = path;
  db->store_ = std::move(*store);
  if (auto st = db->store_->Update(migrate); !st) {
    (void)db->store_->Close();
    return base::Fail(st.error());
  }
  return db;
}

base::Status DB::Close() {
  // The engine object stays: a transaction racing a Close() then fails instead of touching freed
  // memory.
  if (store_ == nullptr) return base::Ok();
  return store_->Close();
}

void DB::ReleaseMappedPages() {
  if (store_ != nullptr) store_->ReleaseMappedPages();
}

base::Status DB::View(const base::ContextPtr& ctx, const TxFn& fn) {
  RETURN_IF_ERROR(contextErr(ctx));
  // Null only when the handle was never opened; after Close() the pointer is still set and the
  // engine itself has to refuse.
  if (store_ == nullptr) return base::Fail(engine::ErrDatabaseNotOpen);
  return store_->View(fn);
}

base::Status DB::Update(const base::ContextPtr& ctx, const TxFn& fn) {
  RETURN_IF_ERROR(contextErr(ctx));
  if (store_ == nullptr) return base::Fail(engine::ErrDatabaseNotOpen);
  telemetry::Histogram* commits = commit_seconds_.load(std::memory_order_relaxed);
  if (commits == nullptr) return store_->Update(fn);
  // engine::DB::Update, with its commit timed.
  ASSIGN_OR_RETURN(std::unique_ptr<engine::Tx> tx, store_->Begin(true));
  if (base::Status st = fn(*tx); !st) {
    tx->Rollback();
    return st;
  }
  const auto started = std::chrono::steady_clock::now();
  base::Status committed = tx->Commit();
  commits->ObserveDuration(std::chrono::steady_clock::now() - started);
  return committed;
}

DB::FileStats DB::Stats() {
  if (store_ == nullptr) return {};
  const engine::DB::Stats s = store_->GetStats();
  return {.file_bytes = s.file_bytes, .free_pages = s.free_pages};
}

void DB::MeasureCommits(telemetry::Registry& registry) {
  // From a fraction of a millisecond (no sync needed) to the slow disk's hundreds.
  commit_seconds_.store(
      &registry.AddHistogram(
          "vpndeck_store_commit_duration_seconds",
          "Time the store took to commit a write transaction: its pages and two syncs.",
          {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5}),
      std::memory_order_relaxed);
}

}  // namespace kvstore
