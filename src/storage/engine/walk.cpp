/*
 * Recursively walks the bucket trees of a snapshot and records in one byte per page what it found
 * there. Run() starts at the meta's root and marks tree pages as used, descending through branches
 * and into buckets stored in leaves. Its marks are the input for what follows: CheckFreelist()
 * compares them with the stored free list, and Unused() collects the pages left over. Strict mode
 * adds the key checks, and the first problem found ends the walk.
 */
#include "storage/engine/walk.h"

#include <string>

#include "storage/engine/errors.h"
#include "storage/engine/tx.h"

namespace engine {
namespace {
// Limits recursion in two separate counts: levels within one tree, which start again at 0 for each
// bucket with its own root, and buckets inside buckets.
constexpr int kMaxDepth = 64;
}  // namespace

// Good for one Run(): a second would find the root already marked and report it as reached twice.
class Walker {
 public:
  Walker(Tx& tx, bool strict) : tx_(tx), strict_(strict), state_(tx.limit_pages_, kUnused) {}

  base::Status Run() {
    if (tx_.meta_.root >= tx_.limit_pages_) return base::Fail(Corrupt("root page out of range"));
    return walkPage(tx_.meta_.root, 0, nullptr, 0);
  }

  // Strict mode: the freelist and the used pages must not overlap and must cover every page.
  base::Status CheckFreelist() {
    const Meta& m = tx_.meta_;
    // With no stored list there is nothing to compare, so leaked pages are not looked for.
    if (m.freelist == kNoFreelist) return base::Ok();
    ASSIGN_OR_RETURN(PageHeader h, tx_.readHeader(m.freelist));
    if (h.flags != kFreelistPage) return base::Fail(Corrupt("freelist page has wrong flags"));
    // The list's own pages count as used; otherwise they would be reported as leaked below.
    RETURN_IF_ERROR(mark(m.freelist, h.overflow));
    ASSIGN_OR_RETURN(
        std::vector<Pgid> ids,
        DecodeFreelist(tx_.pageData(m.freelist), (uint64_t{h.overflow} + 1) * m.page_size));
    for (size_t i = 0; i < ids.size(); ++i) {
      // Rejecting equal neighbours also rules out duplicates.
      if (i > 0 && ids[i] <= ids[i - 1]) return base::Fail(Corrupt("freelist not ascending"));
      if (ids[i] < 2 || ids[i] >= state_.size())
        return base::Fail(Corrupt("free page out of range"));
      if (state_[ids[i]] != kUnused) {
        return base::Fail(Corrupt("page " + std::to_string(ids[i]) + " is used and free"));
      }
      state_[ids[i]] = kFree;
    }
    // Starts at 2 because pages 0 and 1 hold the metas. With 8 pages, a tree on 2, 3 and 5, the
    // list on 6 and {4} listed free, page 7 is reported.
    for (Pgid id = 2; id < state_.size(); ++id) {
      if (state_[id] == kUnused)
        return base::Fail(Corrupt("page " + std::to_string(id) + " leaked"));
    }
    return base::Ok();
  }

  // Ascending, and meaningful only after Run(). That marks tree pages alone, so pages of a stored
  // freelist would be included.
  std::vector<Pgid> Unused() const {
    std::vector<Pgid> out;
    for (Pgid id = 2; id < state_.size(); ++id) {
      if (state_[id] == kUnused) out.push_back(id);
    }
    return out;
  }

 private:
  enum : uint8_t { kUnused, kUsed, kFree };

  // The range must already be checked, as readHeader() does, because state_ is indexed directly.
  // Page 5 with overflow 2 covers 5, 6 and 7.
  base::Status mark(Pgid id, uint32_t overflow) {
    for (uint64_t k = 0; k <= overflow; ++k) {
      if (state_[id + k] != kUnused) {
        return base::Fail(Corrupt("page " + std::to_string(id + k) + " reached twice"));
      }
      state_[id + k] = kUsed;
    }
    return base::Ok();
  }

  base::Status walkPage(Pgid id, int depth, const std::string_view* first_key, int nesting) {
    if (depth > kMaxDepth) return base::Fail(Corrupt("tree too deep"));
    ASSIGN_OR_RETURN(PageView page, tx_.readTreePage(id));
    // Marked before the children are visited, so a branch pointing back to an ancestor fails here
    // instead of recursing.
    RETURN_IF_ERROR(mark(id, Load32(page.data() + 12)));
    const std::string where = "page " + std::to_string(id);
    // Only the root of a tree may be empty, and only as a leaf: that is a bucket without entries.
    if (page.count() == 0 && (depth > 0 || !page.is_leaf())) {
      return base::Fail(Corrupt(where + " is empty"));
    }
    // Comes before the reads below because it fails on an element whose key cannot be read.
    RETURN_IF_ERROR(order(page, where));
    if (strict_ && first_key != nullptr) {
      std::string_view k;
      page.Key(0, &k);
      if (k != *first_key)
        return base::Fail(Corrupt(where + ": branch key differs from first key"));
    }
    if (page.is_leaf()) return entries(page, nesting);
    for (size_t i = 0; i < page.count(); ++i) {
      std::string_view k;
      Pgid child;
      page.Branch(i, &k, &child);
      RETURN_IF_ERROR(walkPage(child, depth + 1, &k, nesting));
    }
    return base::Ok();
  }

  // Strict mode wants each key greater than the one before, so duplicates fail too; otherwise only
  // readability is checked.
  base::Status order(const PageView& page, const std::string& where) {
    std::string_view prev;
    for (size_t i = 0; i < page.count(); ++i) {
      std::string_view k;
      if (!page.Key(i, &k)) return base::Fail(Corrupt(where + ": bad element"));
      if (strict_ && i > 0 && k <= prev) return base::Fail(Corrupt(where + ": keys out of order"));
      prev = k;
    }
    return base::Ok();
  }

  base::Status entries(const PageView& page, int nesting) {
    if (nesting > kMaxDepth) return base::Fail(Corrupt("buckets nested too deep"));
    for (size_t i = 0; i < page.count(); ++i) {
      LeafEntry e;
      page.Leaf(i, &e);
      if (!(e.flags & kBucketFlag)) continue;
      auto h = DecodeBucketHeader(e.value);
      if (!h) return base::Fail(Corrupt("short bucket value"));
      // A nonzero root means the bucket has pages of its own. It has no parent key to match, hence
      // nullptr.
      if (h->root != 0) {
        RETURN_IF_ERROR(walkPage(h->root, 0, nullptr, nesting + 1));
        continue;
      }
      // Root 0 means the bucket's leaf page sits in the value, right after the header. Its bytes
      // belong to a page already marked, so nothing is marked here.
      auto inline_page =
          PageView::Make(reinterpret_cast<const uint8_t*>(e.value.data()) + kBucketHeaderSize,
                         e.value.size() - kBucketHeaderSize);
      if (!inline_page || !inline_page->is_leaf()) return base::Fail(Corrupt("bad inline bucket"));
      RETURN_IF_ERROR(order(*inline_page, "inline bucket"));
      RETURN_IF_ERROR(entries(*inline_page, nesting + 1));
    }
    return base::Ok();
  }

  Tx& tx_;
  bool strict_;
  std::vector<uint8_t> state_;
};

base::Status CheckSnapshot(Tx& tx) {
  Walker w(tx, /*strict=*/true);
  RETURN_IF_ERROR(w.Run());
  return w.CheckFreelist();
}

// Not strict, so misordered keys do not prevent a free list from being rebuilt; damaged structure
// still fails.
base::Result<std::vector<Pgid>> UnusedPages(Tx& tx) {
  Walker w(tx, /*strict=*/false);
  RETURN_IF_ERROR(w.Run());
  return w.Unused();
}

}  // namespace engine
