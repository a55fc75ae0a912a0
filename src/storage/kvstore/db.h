// DB: vpndeck's store handle, one open store file shared by every task. Open() creates
// the file's directory and the file when missing, takes the file's exclusive lock (waiting up to
// 2 s for another process to let go) and migrates it. View() and Update() run a function inside
// a read or write transaction; any number of readers run beside the one writer, and a write
// whose function fails leaves no trace. A default-constructed DB is a handle that was never
// opened: Close() on it does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "storage/engine/db.h"

namespace telemetry {
class Histogram;
class Registry;
}  // namespace telemetry

namespace kvstore {

class DB {
 public:
  using TxFn = std::function<base::Status(engine::Tx&)>;

  // How long Open() waits for a file that another process holds.
  static constexpr std::chrono::milliseconds kLockTimeout{2000};

  DB() = default;
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Fails with the context's error when it has already ended, "empty db path",
  // "create db dir: <cause>", "open store file: <cause>" (the lock timeout included), or the
  // migration's error unchanged (the file is closed again then).
  static base::Result<std::unique_ptr<DB>> Open(const base::ContextPtr& ctx,
                                                const std::string& path);

  // Releases the file and its lock; later transactions fail. Nothing to do when never opened.
  base::Status Close();
  // The path given to Open(), unchanged (a relative path stays relative).
  const std::string& Path() const { return path_; }

  // Both return the context's error, starting no transaction, when it has already ended; the
  // context is not looked at again while `fn` runs. Update commits when `fn` returns Ok and
  // otherwise discards every change and returns `fn`'s error unchanged.
  base::Status View(const base::ContextPtr& ctx, const TxFn& fn);
  base::Status Update(const base::ContextPtr& ctx, const TxFn& fn);
  // Gives the store file's mapped pages back to the system while the process is quiet; they are
  // read again when next needed. Safe at any time, before Open and after Close too.
  void ReleaseMappedPages();

  // The file's size and its free pages as of the last commit; zeros when never opened.
  struct FileStats {
    std::uint64_t file_bytes = 0;
    std::uint64_t free_pages = 0;
  };
  FileStats Stats();
  // From now on times the commit of every Update (writing the pages and the syncs, not the
  // transaction's function) into "vpndeck_store_commit_duration_seconds" of `registry`.
  void MeasureCommits(telemetry::Registry& registry);

 private:
  std::string path_;
  std::unique_ptr<engine::DB> store_;
  std::atomic<telemetry::Histogram*> commit_seconds_{nullptr};
};

}  // namespace kvstore
