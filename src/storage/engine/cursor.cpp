#include "storage/engine/cursor.h"

#include "storage/engine/bucket.h"
#include "storage/engine/errors.h"
#include "storage/engine/btree_node.h"
#include "storage/engine/tx.h"

namespace engine {

bool Cursor::Frame::leaf() const { return node ? node->leaf : page.is_leaf(); }

void Cursor::reset() {
  stack_.clear();
  valid_ = false;
  has_prev_ = false;
  flags_ = 0;
  status_ = base::Ok();
}

// Returns false so that callers can write `return fail(...)`. The stack is empty afterwards, so a
// caller must stop on false before touching stack_.back().
bool Cursor::fail(base::Error err) {
  status_ = base::Fail(std::move(err));
  valid_ = false;
  stack_.clear();
  return false;
}

bool Cursor::pushRoot() {
  Bucket* b = bucket_;
  Frame f;
  // A root node exists once the bucket has been changed and takes precedence over the page, which
  // no longer shows those changes.
  if (b->root_node_ != nullptr) {
    f.node = b->root_node_;
    f.count = f.node->inodes.size();
  } else if (b->header_.root == 0) {
    f.page = b->inline_page_;
    f.count = f.page.count();
  } else {
    auto page = b->tx_->readTreePage(b->header_.root);
    if (!page) return fail(page.error());
    f.page = *page;
    f.count = f.page.count();
  }
  // An empty leaf root is simply an empty bucket, but an empty branch has no child to descend to.
  if (f.count == 0 && !f.leaf()) return fail(Corrupt("empty branch page"));
  stack_.push_back(f);
  return true;
}

// Pushes the child that the top (branch) frame's index points at.
bool Cursor::pushChild() {
  if (stack_.size() >= kMaxDepth) return fail(Corrupt("tree deeper than 64 levels"));
  const Frame& top = stack_.back();
  Pgid child;
  if (top.node != nullptr) {
    child = top.node->inodes[top.index].pgid;
  } else {
    std::string_view k;
    if (!top.page.Branch(top.index, &k, &child)) return fail(Corrupt("bad branch element"));
  }
  Frame f;
  // Changed nodes replace their pages here, and siblings divided off by afterInsert exist only in
  // nodes_, under temporary ids that no page has. Nodes emptied by deletions are accepted too, so
  // the walks must step over empty leaves.
  if (bucket_->tx_->writable_) {
    auto it = bucket_->nodes_.find(child);
    if (it != bucket_->nodes_.end()) {
      f.node = it->second;
      f.count = f.node->inodes.size();
      stack_.push_back(f);
      return true;
    }
  }
  auto page = bucket_->tx_->readTreePage(child);
  if (!page) return fail(page.error());
  f.page = *page;
  f.count = f.page.count();
  // Only a root may be empty; refusing empty pages elsewhere bounds every walk.
  if (f.count == 0) return fail(Corrupt("empty page " + std::to_string(child)));
  stack_.push_back(f);
  return true;
}

bool Cursor::descendFirst() {
  while (!stack_.back().leaf()) {
    if (!pushChild()) return false;
    stack_.back().index = 0;
  }
  return true;
}

bool Cursor::descendLast() {
  while (!stack_.back().leaf()) {
    if (!pushChild()) return false;
    Frame& f = stack_.back();
    f.index = f.count > 0 ? f.count - 1 : 0;
  }
  return true;
}

void Cursor::load(int direction) {
  const Frame& f = stack_.back();
  if (f.node != nullptr) {
    const Inode& in = f.node->inodes[f.index];
    key_ = in.key;
    value_ = in.value;
    flags_ = in.flags;
  } else {
    LeafEntry e;
    if (!f.page.Leaf(f.index, &e)) {
      fail(Corrupt("bad leaf element"));
      return;
    }
    key_ = e.key;
    value_ = e.value;
    flags_ = e.flags;
  }
  // The order guard runs once per leaf, on entering it: per key it would cost as much as the
  // walk itself.
  const bool entering = direction > 0 ? f.index == 0 : direction < 0 && f.index + 1 == f.count;
  if (entering && !leafInOrder(f, direction)) {
    fail(Corrupt("keys out of order"));
    return;
  }
  prev_key_ = key_;
  has_prev_ = true;
  valid_ = true;
}

bool Cursor::leafInOrder(const Frame& f, int direction) const {
  std::string_view first, last;
  if (f.node != nullptr) {
    first = f.node->inodes.front().key;
    last = f.node->inodes.back().key;
  } else if (!f.page.Key(0, &first) || !f.page.Key(f.count - 1, &last)) {
    return false;
  }
  if (first > last) return false;
  if (!has_prev_) return true;
  // With leaves [a, c] and [e, g], a forward walk enters the second with e > c, and a backward
  // walk enters the first with c < e. A page reached twice breaks this order, so a damaged tree
  // cannot loop a walk.
  return direction > 0 ? first > prev_key_ : last < prev_key_;
}

// From a leaf slot (possibly one past the end), moves forward to the next entry.
void Cursor::settleForward() {
  while (stack_.back().index >= stack_.back().count) {
    stack_.pop_back();
    while (!stack_.empty() && stack_.back().index + 1 >= stack_.back().count) stack_.pop_back();
    if (stack_.empty()) {
      valid_ = false;
      return;
    }
    // The frames popped above were on their last child, so this one has a next child. The outer
    // loop repeats in case that leaf was emptied by deletions.
    stack_.back().index++;
    if (!descendFirst()) return;
  }
  load(+1);
}

void Cursor::stepBack() {
  for (;;) {
    while (!stack_.empty() && stack_.back().index == 0) stack_.pop_back();
    if (stack_.empty()) {
      valid_ = false;
      return;
    }
    stack_.back().index--;
    if (!descendLast()) return;
    // An empty leaf has index 0, so the next round pops it and carries on to the left.
    if (stack_.back().count > 0) break;
  }
  load(-1);
}

void Cursor::First() {
  reset();
  if (!pushRoot()) return;
  if (!descendFirst()) return;
  settleForward();
}

void Cursor::Last() {
  reset();
  if (!pushRoot()) return;
  Frame& root = stack_.back();
  root.index = root.count > 0 ? root.count - 1 : 0;
  if (!descendLast()) return;
  if (stack_.back().count == 0) {
    stepBack();
    return;
  }
  load(-1);
}

void Cursor::Next() {
  if (!valid_) return;
  // Cleared first, so that running off the end or failing leaves the cursor invalid; only load
  // sets it again.
  valid_ = false;
  stack_.back().index++;
  settleForward();
}

void Cursor::Prev() {
  if (!valid_) return;
  valid_ = false;
  stepBack();
}

bool Cursor::seekSlot(std::string_view key) {
  reset();
  if (!pushRoot()) return false;
  const KeyHead head(key);
  for (;;) {
    Frame& f = stack_.back();
    // Branch: the last child whose key is <= key (or the first). Leaf: the first key >= key.
    const bool leaf = f.leaf();
    size_t lo = 0, hi = f.count;
    if (f.node == nullptr) f.page.PrefetchElements(hi);
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      int order;
      if (f.node != nullptr) {
        order = CompareInodeKey(f.node->inodes[mid], key, head);
      } else {
        std::string_view k;
        if (!f.page.Key(mid, &k)) return fail(Corrupt("bad page element"));
        order = CompareKeys(k, key);
      }
      if (leaf ? order < 0 : order <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (leaf) {
      f.index = lo;
      return true;
    }
    f.index = lo > 0 ? lo - 1 : 0;
    if (!pushChild()) return false;
  }
}

bool Cursor::slotMatches(std::string_view key, std::string_view* value, uint32_t* flags) {
  const Frame& f = stack_.back();
  if (f.index >= f.count) return false;
  if (f.node != nullptr) {
    const Inode& in = f.node->inodes[f.index];
    if (CompareInodeKey(in, key, KeyHead(key)) != 0) return false;
    *value = in.value;
    *flags = in.flags;
    return true;
  }
  LeafEntry e;
  if (!f.page.Leaf(f.index, &e)) {
    fail(Corrupt("bad leaf element"));
    return false;
  }
  if (e.key != key) return false;
  *value = e.value;
  *flags = e.flags;
  return true;
}

void Cursor::Seek(std::string_view key) {
  if (!seekSlot(key)) return;
  settleForward();
}

// Needs the stack left by a successful seekSlot, with the tree unchanged since. It replays the
// branch indexes from the root, reading each page on the path into a node; nodes keep their page's
// order, so the same indexes lead to the same leaf.
base::Result<Node*> Cursor::leafNode() {
  if (stack_.back().node != nullptr && stack_.back().node->leaf) return stack_.back().node;
  ASSIGN_OR_RETURN(Node * n, bucket_->rootNode());
  for (size_t i = 0; i + 1 < stack_.size(); ++i) {
    if (n->leaf || stack_[i].index >= n->inodes.size()) return base::Fail(Corrupt("bad tree path"));
    ASSIGN_OR_RETURN(n, bucket_->childNode(n, stack_[i].index));
  }
  return n;
}

}  // namespace engine
