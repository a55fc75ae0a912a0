// The free pages of the file, owned by the one writer. Pages freed by transaction t stay pending
// until no reader that began before t is left; only then may a later transaction reuse them.
// The writer's changes can be undone, so a rolled-back transaction leaves the list as it was.
#pragma once

#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/engine/format.h"

namespace engine {

class Freelist {
 public:
  // Replaces the contents with `ids` (any order, duplicates dropped).
  void Reset(std::vector<Pgid> ids);
  // Makes the pages freed by transactions <= `txid` reusable.
  void Release(uint64_t txid);
  // The first of `n` consecutive reusable pages, taken out of the list; 0 when there is no run.
  Pgid Allocate(size_t n);
  // `n` consecutive reusable pages taken out of the list, as {first, n}; when there is no such
  // run, the longest run there is (at least two pages, all of it); {0, 0} when there is none.
  std::pair<Pgid, size_t> TakeRun(size_t n);
  // Puts back `n` pages from `first` on that the open transaction allocated and did not use.
  void Return(Pgid first, size_t n);
  // Frees `n` pages from `first` on behalf of transaction `txid`. False when one of them is free
  // already (the tree that referenced it is damaged).
  bool Free(uint64_t txid, Pgid first, size_t n);
  // Undoes the allocations and frees of transaction `txid`.
  void Rollback(uint64_t txid);
  // Forgets the undo record: the transaction has committed.
  void Committed();

  // Every free page, reusable or pending, ascending: what the file's freelist page holds.
  std::vector<Pgid> All() const;
  size_t Count() const;
  size_t ReusableCount() const { return free_.size(); }

 private:
  // Takes the `n` pages from free_[index] on.
  Pgid take(size_t index, size_t n);

  std::vector<Pgid> free_;                         // ascending
  std::map<uint64_t, std::vector<Pgid>> pending_;  // txid -> pages it freed
  std::unordered_set<Pgid> freed_now_;             // pages freed by the open transaction
  std::vector<Pgid> allocated_;                    // pages the open transaction took from free_
};

}  // namespace engine
