/*
 * Page ids move between three states: reusable in free_, pending under the transaction that freed
 * them, and taken by the open transaction. Free() files ids in pending_, Release() merges them
 * into free_, and Allocate() and TakeRun() take them out while noting them in allocated_. The run
 * searches, the binary searches and the merge all rely on free_ being ascending. A transaction
 * ends with Rollback() or Committed(), which settle the undo record.
 */
#include "storage/engine/freelist.h"

#include <algorithm>
#include <numeric>

namespace engine {

void Freelist::Reset(std::vector<Pgid> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  free_ = std::move(ids);
  pending_.clear();
  freed_now_.clear();
  allocated_.clear();
}

void Freelist::Release(uint64_t txid) {
  std::vector<Pgid> released;
  // The map is ordered by txid, so the walk stops at the first newer transaction: with entries 5,
  // 6 and 9, Release(6) takes 5 and 6.
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= txid;) {
    released.insert(released.end(), it->second.begin(), it->second.end());
    it = pending_.erase(it);
  }
  if (released.empty()) return;
  std::sort(released.begin(), released.end());
  std::vector<Pgid> merged;
  merged.reserve(free_.size() + released.size());
  std::merge(free_.begin(), free_.end(), released.begin(), released.end(),
             std::back_inserter(merged));
  // Only a damaged file can free a page twice; never hand such a page out twice.
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  free_ = std::move(merged);
}

Pgid Freelist::Allocate(size_t n) {
  if (free_.empty() || n == 0) return 0;
  if (n == 1) {
    const Pgid id = free_.back();
    free_.pop_back();
    allocated_.push_back(id);
    return id;
  }
  // With free_ {3, 4, 7, 8, 9} and n = 3, the gap before 7 moves run_start to index 2 and index 4
  // completes the run: 7 is returned, {3, 4} stay.
  size_t run_start = 0;
  for (size_t i = 0; i < free_.size(); ++i) {
    if (i > 0 && free_[i] != free_[i - 1] + 1) run_start = i;
    if (i - run_start + 1 == n) return take(run_start, n);
  }
  return 0;
}

std::pair<Pgid, size_t> Freelist::TakeRun(size_t n) {
  size_t run_start = 0, best_start = 0, best_length = 0;
  for (size_t i = 0; i < free_.size() && n > 0; ++i) {
    if (i > 0 && free_[i] != free_[i - 1] + 1) run_start = i;
    const size_t length = i - run_start + 1;
    if (length == n) return {take(run_start, n), n};
    // Strictly longer, so the lowest of equally long runs wins.
    if (length > best_length) {
      best_start = run_start;
      best_length = length;
    }
  }
  if (best_length < 2) return {0, 0};
  return {take(best_start, best_length), best_length};
}

// The ids must be consecutive, since the undo record counts up from the first.
Pgid Freelist::take(size_t index, size_t n) {
  const Pgid first = free_[index];
  for (size_t k = 0; k < n; ++k) allocated_.push_back(first + k);
  free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(index),
              free_.begin() + static_cast<std::ptrdiff_t>(index + n));
  return first;
}

void Freelist::Return(Pgid first, size_t n) {
  if (n == 0) return;
  const auto at = std::lower_bound(free_.begin(), free_.end(), first);
  std::vector<Pgid> run(n);
  std::iota(run.begin(), run.end(), first);
  free_.insert(at, run.begin(), run.end());
  // Without this, Rollback() would insert the returned pages a second time.
  std::erase_if(allocated_, [&](Pgid id) { return id >= first && id < first + n; });
}

// On false, the pages before the offending one stay recorded until Rollback(txid) drops them.
bool Freelist::Free(uint64_t txid, Pgid first, size_t n) {
  std::vector<Pgid>& list = pending_[txid];
  for (size_t k = 0; k < n; ++k) {
    const Pgid id = first + k;
    // Pending lists of earlier transactions are short-lived; the set catches repeats within
    // this one, the sorted list catches pages that were free all along.
    if (freed_now_.count(id) != 0 || std::binary_search(free_.begin(), free_.end(), id)) {
      return false;
    }
    freed_now_.insert(id);
    list.push_back(id);
  }
  return true;
}

void Freelist::Rollback(uint64_t txid) {
  pending_.erase(txid);
  freed_now_.clear();
  if (!allocated_.empty()) {
    free_.insert(free_.end(), allocated_.begin(), allocated_.end());
    std::sort(free_.begin(), free_.end());
    allocated_.clear();
  }
}

// Keeps pending_, as readers may still need those pages. A stale allocated_ would let the next
// Rollback() put live pages back in free_.
void Freelist::Committed() {
  freed_now_.clear();
  allocated_.clear();
}

std::vector<Pgid> Freelist::All() const {
  std::vector<Pgid> all = free_;
  for (const auto& [txid, ids] : pending_) {
    (void)txid;
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  return all;
}

// Equals All().size(), which Tx::writeFreelist() relies on when it sizes the page before encoding
// the list.
size_t Freelist::Count() const {
  size_t n = free_.size();
  for (const auto& [txid, ids] : pending_) {
    (void)txid;
    n += ids.size();
  }
  return n;
}

}  // namespace engine
