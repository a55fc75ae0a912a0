// DB: one open store file. Typical use:
//   ASSIGN_OR_RETURN(auto db, engine::DB::Open(path, {.lock_timeout = 2s}));
//   db->Update([](engine::Tx& tx) -> base::Status {
//     ASSIGN_OR_RETURN(engine::Bucket* b, tx.CreateBucketIfNotExists("nodes"));
//     return b->Put("id", "value");
//   });
// Open() locks the file exclusively (other openers wait up to the lock
// timeout, then get ErrTimeout), creating it in the fixed page format when it is empty.
// Any number of read transactions run side by side with each other and with the one write
// transaction; write transactions are serialised. All methods are safe to call from any thread,
// but a thread must not start a write transaction while it holds another transaction open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/result.h"
#include "storage/engine/bucket.h"
#include "storage/engine/cursor.h"
#include "storage/engine/env.h"
#include "storage/engine/errors.h"
#include "storage/engine/format.h"
#include "storage/engine/freelist.h"
#include "storage/engine/tx.h"

namespace engine {

class DB {
 public:
  struct Options {
    // How long Open() keeps trying to take the file lock.
    std::chrono::milliseconds lock_timeout{0};
    // Permission bits of a newly created file.
    uint32_t file_mode = 0600;
    // File I/O; nullptr means Env::Default().
    Env* env = nullptr;
    // Page size of a newly created file; 0 means the host's memory page size. For tests.
    uint32_t page_size = 0;
    // Entries a node may gather during a write transaction before it is divided. For tests.
    // An insert moves the entries after it, so fewer is cheaper; a node still covers several
    // pages at commit, which fills them evenly.
    size_t max_node_entries = 256;
    // Pages any commit may take for its tree pages, instead of the bound computed from its data
    // (Tx::Commit); 0 means computed. For tests of the guard.
    size_t commit_page_budget = 0;
  };

  static base::Result<std::unique_ptr<DB>> Open(const std::string& path, const Options& options);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Releases the file and its lock. ErrTxOpen while transactions are open; closing twice is Ok.
  base::Status Close();

  // Runs `fn` in a read transaction.
  base::Status View(const std::function<base::Status(Tx&)>& fn);
  // Runs `fn` in a write transaction and commits it when `fn` returns Ok; otherwise discards
  // every change and returns `fn`'s error unchanged. `fn` must not commit or roll back itself.
  base::Status Update(const std::function<base::Status(Tx&)>& fn);
  // Starts a transaction by hand; a write transaction waits for the running one to end.
  base::Result<std::unique_ptr<Tx>> Begin(bool writable);

  const std::string& Path() const { return path_; }
  uint32_t PageSize() const { return page_size_; }

  struct Stats {
    uint64_t txid = 0;      // the current meta's transaction number
    Pgid high_water = 0;    // the current meta's pgid
    size_t free_pages = 0;  // free pages, pending ones included
    size_t open_readers = 0;
    uint64_t file_bytes = 0;  // the file's size, grown ahead of the high-water mark
  };
  Stats GetStats();
  // Gives the file's mapped pages back to the system (see Region::Release), for a process that
  // has gone quiet; transactions, open ones too, read on unchanged. Nothing to do when closed.
  void ReleaseMappedPages();

 private:
  friend class Tx;
  friend class Bucket;  // reads max_node_entries_

  DB() = default;
  base::Status init(uint32_t page_size);
  base::Status load(uint64_t file_size);
  base::Result<uint32_t> detectPageSize(uint64_t file_size);
  base::Status loadFreelist(const Meta& meta);
  base::Status ensureFileSize(uint64_t bytes);
  void endTx(Tx* tx);
  // Publishes a committed meta to transactions that begin from now on.
  void publish(const Meta& meta);

  std::string path_;
  std::unique_ptr<File> file_;
  uint32_t page_size_ = 0;
  size_t max_node_entries_ = 256;
  size_t commit_page_budget_ = 0;

  std::mutex writer_mu_;  // held by the open write transaction

  std::mutex mu_;  // guards what follows
  bool open_ = false;
  bool broken_ = false;  // a commit failed after its meta write began
  bool writer_open_ = false;
  Meta meta_;
  std::shared_ptr<const Region> map_;
  uint64_t file_size_ = 0;
  std::multiset<uint64_t> readers_;
  size_t free_pages_ = 0;  // the freelist's size as of the last commit, for GetStats

  Freelist freelist_;  // touched by the write transaction only
};

}  // namespace engine
