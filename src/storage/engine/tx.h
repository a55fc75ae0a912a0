// A transaction: a read-only snapshot of the file as of its start, or the one write transaction,
// whose changes become visible to later transactions all at once at Commit() and not at all
// otherwise. A Tx is used by one thread at a time; end it with Commit() or Rollback() (the
// destructor rolls back). Top-level entries are buckets, reached through GetBucket() and friends.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/engine/bucket.h"
#include "storage/engine/cursor.h"
#include "storage/engine/env.h"
#include "storage/engine/format.h"

namespace engine {

class DB;

class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  bool writable() const { return writable_; }
  // The snapshot's transaction number; for a write transaction, the number it commits as.
  uint64_t id() const { return meta_.txid; }
  uint32_t page_size() const { return meta_.page_size; }

  // Top-level buckets; the same contracts as the Bucket methods of the same names.
  base::Result<Bucket*> GetBucket(std::string_view name) { return root_->GetBucket(name); }
  base::Result<Bucket*> CreateBucket(std::string_view name) { return root_->CreateBucket(name); }
  base::Result<Bucket*> CreateBucketIfNotExists(std::string_view name) {
    return root_->CreateBucketIfNotExists(name);
  }
  base::Status DeleteBucket(std::string_view name) { return root_->DeleteBucket(name); }
  // A cursor over the top-level buckets.
  Cursor NewCursor() { return root_->NewCursor(); }

  // Writes the changes durably and makes them visible; the Tx is closed afterwards either way.
  // Guard against a runaway split or spill filling the disk: the tree pages a commit takes are
  // at most kPageBudgetFactor x N + kPageBudgetSlack, where N sums ceil(bytes / page size) over
  // every node the commit rewrites; the freelist's own pages come on top. Splits and new branch
  // levels legitimately take up to about 3 x N (keys of tens of KiB on 1 KiB pages). A commit
  // that would take more fails with ErrPageBudget and rolls back: the file still shows the
  // previous commit, and has grown by at most the budget.
  base::Status Commit();
  static constexpr size_t kPageBudgetFactor = 16;
  static constexpr size_t kPageBudgetSlack = 64;
  // Discards the changes (if any) and closes the Tx. Rolling back a closed Tx does nothing.
  void Rollback();

  // Walks every page reachable in the snapshot this transaction began from and reports the
  // first inconsistency: a page reached twice or also listed free, keys out of order, a branch
  // key that differs from its child's first key, a page neither used nor free.
  base::Status Check();

 private:
  friend class DB;
  friend class Bucket;
  friend class Cursor;
  friend class Walker;

  Tx(DB* db, bool writable, const Meta& meta, std::shared_ptr<const Region> map,
     uint64_t file_size);

  // A branch or leaf page of this snapshot, checked: in range, own id, known type, elements fit.
  base::Result<PageView> readTreePage(Pgid id) const;
  // The header of any page of this snapshot, checked for range and id.
  base::Result<PageHeader> readHeader(Pgid id) const;
  const uint8_t* pageData(Pgid id) const { return map_->data() + id * meta_.page_size; }
  // A zeroed buffer for `npages` new pages, numbered from the freelist or the high-water mark.
  // The buffer is written to the file later; fill it before the next call.
  base::Result<std::pair<Pgid, uint8_t*>> allocate(size_t npages);
  // Writes the staged pages (consecutive pages go out in one write).
  base::Status flushStaged();
  base::Status free(Pgid id, uint32_t overflow);
  // Copies `bytes` into memory that lives as long as the transaction (nodes point into it).
  std::string_view keep(std::string_view bytes);
  // Sets aside one run of free pages for a commit that writes about `tree_pages` tree pages.
  void reservePages(size_t tree_pages);
  base::Status writeFreelist();
  base::Status writePages();
  void close();

  DB* db_;
  bool writable_;
  bool closed_ = false;
  Meta meta_;
  std::shared_ptr<const Region> map_;
  uint64_t limit_pages_;  // pages below this may be read
  std::unique_ptr<Bucket> root_;
  size_t page_budget_ = 0;  // pages Allocate may still hand out in this commit
  Pgid reserved_next_ = 0;  // the commit's run of free pages, handed out in order
  size_t reserved_left_ = 0;
  size_t before_run_ = 0;  // pages to take elsewhere before the run's turn comes
  bool from_end_ = false;  // new pages come from the end of the file, not the free list
  Pgid staged_first_ = 0;
  std::vector<uint8_t> staged_;  // pages laid out but not yet written, from staged_first_ on
  std::vector<std::unique_ptr<Bucket>> deleted_buckets_;  // kept alive for stale pointers
  // A block of `size` bytes owned by the arena until the transaction ends.
  char* newArenaBlock(size_t size);
  struct ArenaDeleter {
    void operator()(char* p) const;
  };
  std::vector<std::unique_ptr<char, ArenaDeleter>> arena_;
  char* arena_next_ = nullptr;
  size_t arena_left_ = 0;
  size_t arena_chunk_ = size_t{64} << 10;  // the size of the next chunk, doubling
};

}  // namespace engine
