#include "storage/engine/tx.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>

#include "storage/engine/db.h"
#include "storage/engine/errors.h"
#include "storage/engine/btree_node.h"
#include "storage/engine/walk.h"

namespace engine {

// CheckSnapshot lives in walk.cpp.

Tx::Tx(DB* db, bool writable, const Meta& meta, std::shared_ptr<const Region> map,
       uint64_t file_size)
    : db_(db), writable_(writable), meta_(meta), map_(std::move(map)) {
  const uint64_t p = meta_.page_size;
  limit_pages_ = std::min({meta_.pgid, file_size / p, map_->size() / p});
  root_.reset(new Bucket(this, BucketHeader{meta_.root, meta_.sequence}));
  root_->is_root_ = true;
}

Tx::~Tx() { Rollback(); }

base::Result<PageHeader> Tx::readHeader(Pgid id) const {
  if (id < 2 || id >= limit_pages_) {
    return base::Fail(Corrupt("page " + std::to_string(id) + " out of range"));
  }
  const PageHeader h = ReadPageHeader(pageData(id));
  if (h.id != id) return base::Fail(Corrupt("page " + std::to_string(id) + " has a wrong id"));
  if (h.overflow >= limit_pages_ - id) {
    return base::Fail(Corrupt("page " + std::to_string(id) + " overflows the file"));
  }
  return h;
}

base::Result<PageView> Tx::readTreePage(Pgid id) const {
  ASSIGN_OR_RETURN(PageHeader h, readHeader(id));
  auto view = PageView::Make(pageData(id), (uint64_t{h.overflow} + 1) * meta_.page_size);
  if (!view) return base::Fail(Corrupt("page " + std::to_string(id) + " is not a tree page"));
  return *view;
}

base::Result<std::pair<Pgid, uint8_t*>> Tx::allocate(size_t npages) {
  constexpr size_t kMaxStaged = size_t{1} << 20;
  const uint64_t p = meta_.page_size;
  if (npages > page_budget_) {
    return base::Fail(base::Wrap("commit " + std::to_string(meta_.txid) + " asked for " +
                                     std::to_string(npages) + " pages with " +
                                     std::to_string(page_budget_) + " left",
                                 ErrPageBudget));
  }
  page_budget_ -= npages;
  Pgid id = 0;
  if (before_run_ == 0 && reserved_left_ >= npages) {
    id = reserved_next_;
    reserved_next_ += npages;
    reserved_left_ -= npages;
  } else {
    before_run_ -= std::min(before_run_, npages);
    if (!from_end_) id = db_->freelist_.Allocate(npages);
  }
  if (id == 0) {
    id = meta_.pgid;
    meta_.pgid += npages;
  }
  const bool follows = !staged_.empty() && id == staged_first_ + staged_.size() / p;
  if (!follows || staged_.size() + npages * p > kMaxStaged) {
    RETURN_IF_ERROR(flushStaged());
    staged_first_ = id;
  }
  const size_t at = staged_.size();
  staged_.resize(at + npages * p);
  return std::pair<Pgid, uint8_t*>(id, staged_.data() + at);
}

base::Status Tx::flushStaged() {
  if (staged_.empty()) return base::Ok();
  // Only free pages are written here: none of them is part of any open snapshot.
  RETURN_IF_ERROR(db_->file_->WriteAt(staged_first_ * meta_.page_size, staged_));
  staged_.clear();
  return base::Ok();
}

base::Status Tx::free(Pgid id, uint32_t overflow) {
  if (id < 2 || id >= limit_pages_ || overflow >= limit_pages_ - id ||
      !db_->freelist_.Free(meta_.txid, id, size_t{overflow} + 1)) {
    return base::Fail(Corrupt("page " + std::to_string(id) + " freed twice or out of range"));
  }
  return base::Ok();
}

void Tx::ArenaDeleter::operator()(char* p) const { std::free(p); }

// Blocks of 2 MiB and more are aligned to it and offered huge pages: filling a large
// transaction's arena is otherwise dominated by first-touch page faults.
char* Tx::newArenaBlock(size_t size) {
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t align = size >= kHuge ? kHuge : alignof(std::max_align_t);
  char* block = static_cast<char*>(std::aligned_alloc(align, (size + align - 1) / align * align));
  if (block == nullptr) throw std::bad_alloc();
  if (size >= kHuge) (void)madvise(block, size, MADV_HUGEPAGE);
  arena_.emplace_back(block);
  return block;
}

// Small copies share chunks that double from 64 KiB up to 4 MiB, so a small transaction stays
// small and a large one takes few chunks; a large copy gets a block of its own.
std::string_view Tx::keep(std::string_view bytes) {
  constexpr size_t kLastChunk = size_t{4} << 20, kOwnBlock = size_t{32} << 10;
  if (bytes.empty()) return {};
  char* out;
  if (bytes.size() > kOwnBlock) {
    out = newArenaBlock(bytes.size());
  } else {
    if (arena_left_ < bytes.size()) {
      arena_next_ = newArenaBlock(arena_chunk_);
      arena_left_ = arena_chunk_;
      arena_chunk_ = std::min(arena_chunk_ * 2, kLastChunk);
    }
    out = arena_next_;
    arena_next_ += bytes.size();
    arena_left_ -= bytes.size();
  }
  std::memcpy(out, bytes.data(), bytes.size());
  return {out, bytes.size()};
}

// A disk takes a few scattered pages and their sync much longer than the same pages in one
// run, so a commit first looks for a free run as long as the pages it is about to write. A
// commit that rewrites the same paths as the one before (the usual case) then alternates between
// two runs. Without such a run the commit takes the longest run there is for its last pages: a
// commit writes leaves first and the pages near the roots and the freelist last, and those are
// the pages the next commit frees again, all together. When only a few pages are free, new
// pages come from the end of the file instead, in one run; the pages left behind that way stay
// few, since the end is used only while fewer than kGrowthSlack pages are free.
void Tx::reservePages(size_t tree_pages) {
  constexpr size_t kGrowthSlack = 64;
  const uint64_t p = meta_.page_size;
  // After the commit the list also holds about as many pages as the commit rewrites.
  const size_t listed = db_->freelist_.Count() + tree_pages + 1;
  const size_t n = tree_pages + (FreelistBytes(listed) + p - 1) / p;
  const bool few_free = db_->freelist_.ReusableCount() < kGrowthSlack;
  std::tie(reserved_next_, reserved_left_) = db_->freelist_.TakeRun(n);
  if (reserved_left_ < n && few_free) {
    db_->freelist_.Return(reserved_next_, reserved_left_);
    reserved_left_ = 0;
    from_end_ = true;
  }
  before_run_ = n - std::min(n, reserved_left_);
}

base::Status Tx::writeFreelist() {
  if (meta_.freelist != kNoFreelist) {
    ASSIGN_OR_RETURN(PageHeader h, readHeader(meta_.freelist));
    RETURN_IF_ERROR(free(meta_.freelist, h.overflow));
  }
  const uint64_t p = meta_.page_size;
  // The reserved pages left unused go back on the list. Taking pages for the list can only
  // shorten it, so this size is enough.
  const size_t npages = (FreelistBytes(db_->freelist_.Count() + reserved_left_) + p - 1) / p;
  page_budget_ += npages;  // sized by the free pages, which the file bounds, not by the data
  ASSIGN_OR_RETURN(auto page, allocate(npages));
  db_->freelist_.Return(reserved_next_, reserved_left_);
  reserved_left_ = 0;
  const std::vector<Pgid> ids = db_->freelist_.All();
  EncodeFreelist(page.first, static_cast<uint32_t>(npages - 1), ids, page.second);
  meta_.freelist = page.first;
  return base::Ok();
}

base::Status Tx::writePages() {
  RETURN_IF_ERROR(flushStaged());
  return db_->ensureFileSize(meta_.pgid * meta_.page_size);
}

base::Status Tx::Commit() {
  if (closed_) return base::Fail(ErrTxClosed);
  if (!writable_) return base::Fail(ErrTxNotWritable);
  // 1-3: every changed page and the new freelist, then one sync. A failure here leaves the
  // current meta untouched, so the file still shows the previous transaction.
  base::Status st = [&]() -> base::Status {
    RETURN_IF_ERROR(root_->rebalance());
    RETURN_IF_ERROR(root_->readChangedPaths());
    const size_t tree_pages = root_->pagesNeeded();
    page_budget_ = db_->commit_page_budget_ != 0
                       ? db_->commit_page_budget_
                       : kPageBudgetFactor * tree_pages + kPageBudgetSlack;
    reservePages(tree_pages);
    RETURN_IF_ERROR(root_->spill());
    meta_.root = root_->header_.root;
    meta_.sequence = root_->header_.sequence;
    RETURN_IF_ERROR(writeFreelist());
    RETURN_IF_ERROR(writePages());
    return db_->file_->Sync();
  }();
  if (!st) {
    Rollback();
    return st;
  }
  // 4: the meta into page txid % 2, and a second sync.
  std::vector<uint8_t> page(meta_.page_size, 0);
  EncodeMeta(meta_, page.data());
  st = db_->file_->WriteAt((meta_.txid % 2) * meta_.page_size, page);
  if (st) st = db_->file_->Sync();
  if (!st) {
    // The meta may or may not have reached the disk; pages this transaction wrote could be live.
    {
      std::lock_guard<std::mutex> lock(db_->mu_);
      db_->broken_ = true;
    }
    Rollback();
    return st;
  }
  db_->freelist_.Committed();
  db_->publish(meta_);
  close();
  return base::Ok();
}

void Tx::Rollback() {
  if (closed_) return;
  if (writable_) db_->freelist_.Rollback(meta_.txid);
  close();
}

void Tx::close() {
  closed_ = true;
  staged_ = {};
  db_->endTx(this);
}

base::Status Tx::Check() {
  if (closed_) return base::Fail(ErrTxClosed);
  return CheckSnapshot(*this);
}

}  // namespace engine
