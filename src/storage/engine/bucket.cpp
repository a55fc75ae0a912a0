#include "storage/engine/bucket.h"

#include <algorithm>

#include "storage/engine/db.h"
#include "storage/engine/errors.h"
#include "storage/engine/btree_node.h"
#include "storage/engine/tx.h"

namespace engine {
namespace {

base::Status validKey(std::string_view key, const base::Error& empty_error) {
  if (key.empty()) return base::Fail(empty_error);
  if (key.size() > kMaxKeySize) return base::Fail(ErrKeyTooLarge);
  return base::Ok();
}

// The value of a new, empty bucket: header with root 0, then an empty inline leaf page.
std::string emptyBucketValue() {
  std::string v(kBucketHeaderSize + kPageHeaderSize, '\0');
  WritePageHeader(reinterpret_cast<uint8_t*>(v.data()) + kBucketHeaderSize,
                  PageHeader{0, kLeafPage, 0, 0});
  return v;
}

}  // namespace

Bucket::Bucket(Tx* tx, BucketHeader header) : tx_(tx), header_(header) {}
Bucket::~Bucket() = default;

base::Status Bucket::checkWritable() const {
  if (tx_->closed_) return base::Fail(ErrTxClosed);
  if (!tx_->writable_) return base::Fail(ErrTxNotWritable);
  return base::Ok();
}

base::Result<std::optional<std::string_view>> Bucket::Get(std::string_view key) {
  if (tx_->closed_) return base::Fail(ErrTxClosed);
  if (root_node_ == nullptr && nodes_.empty()) return getFromPages(key);
  Cursor c(this);
  if (!c.seekSlot(key)) return base::Fail(c.status_.error());
  std::string_view value;
  uint32_t flags = 0;
  if (!c.slotMatches(key, &value, &flags)) {
    if (!c.status_) return base::Fail(c.status_.error());
    return std::optional<std::string_view>();
  }
  if (flags & kBucketFlag) return std::optional<std::string_view>();
  return std::optional<std::string_view>(value);
}

// The common read: one descent through the mapped pages, without a cursor's bookkeeping.
base::Result<std::optional<std::string_view>> Bucket::getFromPages(std::string_view key) {
  PageView page = inline_page_;
  if (header_.root != 0) {
    ASSIGN_OR_RETURN(page, tx_->readTreePage(header_.root));
  }
  for (size_t depth = 0; depth <= Cursor::kMaxDepth; ++depth) {
    const bool leaf = page.is_leaf();
    size_t lo = 0, hi = page.count();
    page.PrefetchElements(hi);
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      std::string_view k;
      if (!page.Key(mid, &k)) return base::Fail(Corrupt("bad page element"));
      const int order = CompareKeys(k, key);
      if (leaf ? order < 0 : order <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (leaf) {
      LeafEntry e;
      if (lo == page.count()) return std::optional<std::string_view>();
      if (!page.Leaf(lo, &e)) return base::Fail(Corrupt("bad leaf element"));
      if (e.key != key || (e.flags & kBucketFlag)) return std::optional<std::string_view>();
      return std::optional<std::string_view>(e.value);
    }
    if (page.count() == 0) return base::Fail(Corrupt("empty branch page"));
    std::string_view k;
    Pgid child;
    if (!page.Branch(lo > 0 ? lo - 1 : 0, &k, &child))
      return base::Fail(Corrupt("bad branch element"));
    ASSIGN_OR_RETURN(page, tx_->readTreePage(child));
  }
  return base::Fail(Corrupt("tree deeper than 64 levels"));
}

base::Status Bucket::Put(std::string_view key, std::string_view value) {
  RETURN_IF_ERROR(checkWritable());
  RETURN_IF_ERROR(validKey(key, ErrKeyRequired));
  if (value.size() > kMaxValueSize) return base::Fail(ErrValueTooLarge);
  Cursor c(this);
  if (!c.seekSlot(key)) return c.status_;
  std::string_view old;
  uint32_t flags = 0;
  if (c.slotMatches(key, &old, &flags) && (flags & kBucketFlag)) {
    return base::Fail(ErrIncompatibleValue);
  }
  RETURN_IF_ERROR(c.status_);
  ASSIGN_OR_RETURN(Node * n, c.leafNode());
  // The leaf node mirrors the page the search ended in, so the slot stands.
  n->PutAt(c.stack_.back().index, tx_->keep(key), tx_->keep(value), 0);
  return afterInsert(n);
}

base::Status Bucket::Delete(std::string_view key) {
  RETURN_IF_ERROR(checkWritable());
  Cursor c(this);
  if (!c.seekSlot(key)) return c.status_;
  std::string_view old;
  uint32_t flags = 0;
  if (!c.slotMatches(key, &old, &flags)) return c.status_;
  if (flags & kBucketFlag) return base::Fail(ErrIncompatibleValue);
  ASSIGN_OR_RETURN(Node * n, c.leafNode());
  n->Del(key);
  return base::Ok();
}

base::Result<std::unique_ptr<Bucket>> Bucket::openChild(std::string_view value) {
  auto header = DecodeBucketHeader(value);
  if (!header) return base::Fail(Corrupt("short bucket value"));
  std::unique_ptr<Bucket> child(new Bucket(tx_, *header));
  if (header->root == 0) {
    child->inline_copy_.assign(value.substr(kBucketHeaderSize));
    auto page = PageView::Make(reinterpret_cast<const uint8_t*>(child->inline_copy_.data()),
                               child->inline_copy_.size());
    if (!page || !page->is_leaf()) return base::Fail(Corrupt("bad inline bucket"));
    child->inline_page_ = *page;
  }
  return child;
}

base::Result<Bucket*> Bucket::GetBucket(std::string_view name) {
  if (tx_->closed_) return base::Fail(ErrTxClosed);
  if (auto it = children_.find(name); it != children_.end()) return it->second.get();
  Cursor c(this);
  if (!c.seekSlot(name)) return base::Fail(c.status_.error());
  std::string_view value;
  uint32_t flags = 0;
  if (!c.slotMatches(name, &value, &flags)) {
    if (!c.status_) return base::Fail(c.status_.error());
    return static_cast<Bucket*>(nullptr);
  }
  if (!(flags & kBucketFlag)) return static_cast<Bucket*>(nullptr);
  ASSIGN_OR_RETURN(std::unique_ptr<Bucket> child, openChild(value));
  Bucket* b = child.get();
  children_.emplace(std::string(name), std::move(child));
  return b;
}

base::Result<Bucket*> Bucket::CreateBucket(std::string_view name) {
  RETURN_IF_ERROR(checkWritable());
  RETURN_IF_ERROR(validKey(name, ErrBucketNameRequired));
  Cursor c(this);
  if (!c.seekSlot(name)) return base::Fail(c.status_.error());
  std::string_view value;
  uint32_t flags = 0;
  if (c.slotMatches(name, &value, &flags)) {
    return base::Fail((flags & kBucketFlag) ? ErrBucketExists : ErrIncompatibleValue);
  }
  RETURN_IF_ERROR(c.status_);
  ASSIGN_OR_RETURN(Node * n, c.leafNode());
  const std::string_view kept_name = tx_->keep(name);
  n->Put(kept_name, kept_name, tx_->keep(emptyBucketValue()), 0, kBucketFlag);
  RETURN_IF_ERROR(afterInsert(n));
  return GetBucket(name);
}

base::Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  ASSIGN_OR_RETURN(Bucket * b, GetBucket(name));
  if (b != nullptr) {
    RETURN_IF_ERROR(checkWritable());
    return b;
  }
  return CreateBucket(name);
}

base::Status Bucket::DeleteBucket(std::string_view name) {
  RETURN_IF_ERROR(checkWritable());
  {
    Cursor c(this);
    if (!c.seekSlot(name)) return c.status_;
    std::string_view value;
    uint32_t flags = 0;
    if (!c.slotMatches(name, &value, &flags)) {
      RETURN_IF_ERROR(c.status_);
      return base::Fail(ErrBucketNotFound);
    }
    if (!(flags & kBucketFlag)) return base::Fail(ErrIncompatibleValue);
  }
  ASSIGN_OR_RETURN(Bucket * child, GetBucket(name));
  RETURN_IF_ERROR(child->freeAll());
  auto it = children_.find(name);
  tx_->deleted_buckets_.push_back(std::move(it->second));
  children_.erase(it);
  Cursor c(this);
  if (!c.seekSlot(name)) return c.status_;
  ASSIGN_OR_RETURN(Node * n, c.leafNode());
  n->Del(name);
  return base::Ok();
}

base::Status Bucket::freeAll() {
  Cursor c(this);
  for (c.First(); c.Valid(); c.Next()) {
    if (!c.IsBucket()) continue;
    ASSIGN_OR_RETURN(Bucket * child, GetBucket(c.key()));
    RETURN_IF_ERROR(child->freeAll());
  }
  RETURN_IF_ERROR(c.status());
  if (header_.root != 0) return freeTree(header_.root, 0);
  return base::Ok();
}

base::Status Bucket::freeTree(Pgid id, int depth) {
  if (depth > static_cast<int>(Cursor::kMaxDepth)) return base::Fail(Corrupt("tree too deep"));
  ASSIGN_OR_RETURN(PageView page, tx_->readTreePage(id));
  RETURN_IF_ERROR(tx_->free(id, Load32(page.data() + 12)));
  if (page.is_leaf()) return base::Ok();
  for (size_t i = 0; i < page.count(); ++i) {
    std::string_view k;
    Pgid child;
    if (!page.Branch(i, &k, &child)) return base::Fail(Corrupt("bad branch element"));
    RETURN_IF_ERROR(freeTree(child, depth + 1));
  }
  return base::Ok();
}

base::Status Bucket::ForEach(
    const std::function<base::Status(std::string_view, std::string_view, bool)>& fn) {
  if (tx_->closed_) return base::Fail(ErrTxClosed);
  Cursor c(this);
  for (c.First(); c.Valid(); c.Next()) RETURN_IF_ERROR(fn(c.key(), c.value(), c.IsBucket()));
  return c.status();
}

base::Status Bucket::SetSequence(uint64_t value) {
  RETURN_IF_ERROR(checkWritable());
  RETURN_IF_ERROR(rootNode());  // a changed bucket is written out at commit
  header_.sequence = value;
  return base::Ok();
}

base::Result<uint64_t> Bucket::NextSequence() {
  RETURN_IF_ERROR(SetSequence(header_.sequence + 1));
  return header_.sequence;
}

Node* Bucket::newNode(bool leaf, Node* parent) {
  owned_nodes_.push_back(std::make_unique<Node>());
  Node* n = owned_nodes_.back().get();
  n->leaf = leaf;
  n->parent = parent;
  return n;
}

base::Result<Node*> Bucket::rootNode() {
  if (root_node_ != nullptr) return root_node_;
  Node* n = newNode(true, nullptr);
  if (header_.root == 0) {
    if (!n->Read(inline_page_)) return base::Fail(Corrupt("bad inline bucket element"));
  } else {
    ASSIGN_OR_RETURN(PageView page, tx_->readTreePage(header_.root));
    if (!n->Read(page))
      return base::Fail(Corrupt("bad element in page " + std::to_string(header_.root)));
    n->pgid = header_.root;
    n->overflow = Load32(page.data() + 12);
    nodes_[n->pgid] = n;
  }
  root_node_ = n;
  return n;
}

base::Result<Node*> Bucket::childNode(Node* parent, size_t index) {
  const Inode& ref = parent->inodes[index];
  if (auto it = nodes_.find(ref.pgid); it != nodes_.end()) {
    // A page already in memory must be this very child; anything else is a damaged tree.
    if (it->second->parent != parent || it->second->key != ref.key) {
      return base::Fail(Corrupt("page " + std::to_string(ref.pgid) + " reached twice"));
    }
    return it->second;
  }
  ASSIGN_OR_RETURN(PageView page, tx_->readTreePage(ref.pgid));
  Node* n = newNode(page.is_leaf(), parent);
  if (!n->Read(page)) return base::Fail(Corrupt("bad element in page " + std::to_string(ref.pgid)));
  n->pgid = ref.pgid;
  n->overflow = Load32(page.data() + 12);
  n->key = ref.key;
  parent->children.push_back(n);
  nodes_[n->pgid] = n;
  return n;
}

base::Status Bucket::kill(Node* n) {
  n->dead = true;
  return releasePage(n);
}

base::Status Bucket::releasePage(Node* n) {
  if (n->pgid == 0) return base::Ok();
  nodes_.erase(n->pgid);
  if (n->pgid < kFirstTemporaryPgid) RETURN_IF_ERROR(tx_->free(n->pgid, n->overflow));
  n->pgid = 0;
  return base::Ok();
}

// Keeps nodes small while a transaction runs: inserting into the middle of a node moves about
// half of it, so one large node would make a large random-order transaction quadratic. The
// upper part moves to a new sibling known under a temporary id, which the cursor finds through
// nodes_ like any page read into memory; commit gives every node its real pages. A node that
// only grew at its end keeps its full pages and hands on the rest.
base::Status Bucket::afterInsert(Node* n) {
  while (n != nullptr && n->inodes.size() > tx_->db_->max_node_entries_) {
    size_t cut = n->inodes.size() / 2;
    if (n->appended_only) {
      const auto pieces = split(n);
      if (pieces.size() > 1) cut = pieces.back().first;
    }
    if (n->parent == nullptr) {
      Node* root = newNode(false, nullptr);
      if (n->pgid == 0) n->pgid = newTemporaryPgid(n);
      n->key = n->inodes.front().key;
      root->inodes.push_back(Inode{0, n->pgid, n->key, {}});
      root->children.push_back(n);
      n->parent = root;
      root_node_ = root;
    }
    // The first child of a branch also takes keys below its entry's key; the entry must come
    // down to the node's first key, or the sibling's entry could land before it.
    if (n->inodes.front().key < n->key) {
      n->parent->Put(n->key, n->inodes.front().key, {}, n->pgid, 0);
      n->key = n->inodes.front().key;
    }
    Node* sibling = newNode(n->leaf, n->parent);
    sibling->appended_only = n->appended_only;
    // Ascending inserts go on into the sibling up to its own division: room for all of them at
    // once spares the copies of a growing vector. (Random ones fill both halves slowly.)
    if (n->appended_only) sibling->inodes.reserve(tx_->db_->max_node_entries_ + 1);
    const auto from = n->inodes.begin() + static_cast<std::ptrdiff_t>(cut);
    sibling->inodes.assign(std::make_move_iterator(from), std::make_move_iterator(n->inodes.end()));
    n->inodes.erase(from, n->inodes.end());
    sibling->key = sibling->inodes.front().key;
    sibling->pgid = newTemporaryPgid(sibling);
    // Children read into memory follow their entries.
    auto moved = std::stable_partition(n->children.begin(), n->children.end(),
                                       [&](Node* c) { return c->key < sibling->key; });
    for (auto it = moved; it != n->children.end(); ++it) {
      (*it)->parent = sibling;
      sibling->children.push_back(*it);
    }
    n->children.erase(moved, n->children.end());
    n->parent->Put(sibling->key, sibling->key, {}, sibling->pgid, 0);
    n->parent->children.push_back(sibling);
    n = n->parent;
  }
  return base::Ok();
}

Pgid Bucket::newTemporaryPgid(Node* n) {
  const Pgid id = next_temporary_pgid_++;
  nodes_[id] = n;
  return id;
}

base::Status Bucket::rebalance() {
  for (size_t i = 0; i < owned_nodes_.size(); ++i) {
    Node* n = owned_nodes_[i].get();
    if (!n->dead && n->unbalanced) RETURN_IF_ERROR(rebalanceNode(n));
  }
  for (auto& [name, child] : children_) RETURN_IF_ERROR(child->rebalance());
  return base::Ok();
}

// Merges a node that deletions left small into a sibling, and removes empty ones, so the tree
// does not fill up with near-empty pages. Any fill is valid in the file; this only keeps it tidy.
base::Status Bucket::rebalanceNode(Node* n) {
  if (!n->unbalanced || n->dead) return base::Ok();
  n->unbalanced = false;
  const size_t threshold = tx_->meta_.page_size / 4;
  const size_t min_keys = n->leaf ? 1 : 2;
  if (n->Size() > threshold && n->inodes.size() >= min_keys) return base::Ok();

  if (n->parent == nullptr) {
    // A root branch with a single child hands its place to that child.
    if (!n->leaf && n->inodes.size() == 1) {
      ASSIGN_OR_RETURN(Node * child, childNode(n, 0));
      n->leaf = child->leaf;
      n->inodes = std::move(child->inodes);
      n->children = std::move(child->children);
      for (Node* c : n->children) c->parent = n;
      RETURN_IF_ERROR(kill(child));
      n->unbalanced = true;
      return rebalanceNode(n);
    }
    return base::Ok();
  }

  Node* parent = n->parent;
  if (n->inodes.empty()) {
    parent->Del(n->key);
    parent->RemoveChild(n);
    RETURN_IF_ERROR(kill(n));
    return rebalanceNode(parent);
  }
  if (parent->inodes.size() < 2) return rebalanceNode(parent);

  const size_t idx = parent->LowerBound(n->key);
  if (idx >= parent->inodes.size() || parent->inodes[idx].key != n->key) {
    return base::Fail(Corrupt("node missing from its parent"));
  }
  Node* left = n;
  Node* right = nullptr;
  if (idx == 0) {
    ASSIGN_OR_RETURN(right, childNode(parent, 1));
  } else {
    ASSIGN_OR_RETURN(left, childNode(parent, idx - 1));
    right = n;
  }
  if (left->leaf != right->leaf) return base::Fail(Corrupt("siblings of different kinds"));
  for (Node* c : right->children) {
    c->parent = left;
    left->children.push_back(c);
  }
  right->children.clear();
  left->inodes.insert(left->inodes.end(), std::make_move_iterator(right->inodes.begin()),
                      std::make_move_iterator(right->inodes.end()));
  right->inodes.clear();
  parent->Del(right->key);
  parent->RemoveChild(right);
  RETURN_IF_ERROR(kill(right));
  return rebalanceNode(parent);
}

size_t Bucket::pagesNeeded() const {
  const size_t p = tx_->meta_.page_size;
  size_t pages = 0;
  for (const auto& n : owned_nodes_) {
    if (!n->dead) pages += (n->Size() + p - 1) / p;
  }
  for (const auto& [name, child] : children_) pages += child->pagesNeeded();
  return pages;
}

bool Bucket::inlineable() const {
  const Node* r = root_node_;
  if (!r->leaf) return false;
  for (const Inode& in : r->inodes) {
    if (in.flags & kBucketFlag) return false;
  }
  return kBucketHeaderSize + r->Size() <= tx_->meta_.page_size / 4;
}

std::string Bucket::encodedValue() const {
  std::string v(kBucketHeaderSize, '\0');
  EncodeBucketHeader(header_, reinterpret_cast<uint8_t*>(v.data()));
  if (header_.root == 0) {
    v.resize(kBucketHeaderSize + root_node_->Size());
    root_node_->Write(0, 0, reinterpret_cast<uint8_t*>(v.data()) + kBucketHeaderSize);
  }
  return v;
}

base::Result<Node*> Bucket::childEntryNode(const std::string& name) {
  Cursor c(this);
  if (!c.seekSlot(name)) return base::Fail(c.status_.error());
  std::string_view old;
  uint32_t flags = 0;
  if (!c.slotMatches(name, &old, &flags) || !(flags & kBucketFlag)) {
    RETURN_IF_ERROR(c.status_);
    return base::Fail(Corrupt("nested bucket missing from its parent"));
  }
  return c.leafNode();
}

base::Status Bucket::readChangedPaths() {
  for (auto& [name, child] : children_) {
    RETURN_IF_ERROR(child->readChangedPaths());
    if (child->root_node_ != nullptr) RETURN_IF_ERROR(childEntryNode(name));
  }
  return base::Ok();
}

base::Status Bucket::spill() {
  for (auto& [name, child] : children_) {
    RETURN_IF_ERROR(child->spill());
    if (child->root_node_ == nullptr) continue;  // unchanged: its value stands
    const std::string_view value = tx_->keep(child->encodedValue());
    const std::string_view kept_name = tx_->keep(name);
    ASSIGN_OR_RETURN(Node * n, childEntryNode(name));
    n->Put(kept_name, kept_name, value, 0, kBucketFlag);
  }
  if (root_node_ == nullptr) return base::Ok();

  if (!is_root_ && inlineable()) {
    RETURN_IF_ERROR(releasePage(root_node_));
    header_.root = 0;
    return base::Ok();
  }
  RETURN_IF_ERROR(spillNode(root_node_, 0));
  Node* r = root_node_;
  while (r->parent != nullptr) {
    r = r->parent;
    RETURN_IF_ERROR(spillNode(r, 0));
  }
  root_node_ = r;
  header_.root = r->pgid;
  return base::Ok();
}

// Where the pages of a node start: runs of inodes that fit a page and never more than the
// element limit. Returns {first inode, bytes} per page. A piece whose inodes do not fit one page
// takes overflow pages: a leaf puts a large entry on a page of its own, a branch keeps at least
// two entries on every page (see kMinBranchEntries).
// A node that only grew at its end fills each page before starting the next, so ascending
// inserts leave full pages behind. Any other node is spread evenly over as many pages as that
// would take: splitting a full page into a full one and a near-empty one would leave the next
// insert into it to do the same, and random inserts would fill the file with near-empty pages.
std::vector<std::pair<size_t, size_t>> Bucket::split(const Node* n) const {
  const size_t page_size = tx_->meta_.page_size;
  const size_t min_entries = n->leaf ? 1 : kMinBranchEntries;
  const size_t total_entries = n->inodes.size();
  auto cut = [&](size_t target) {
    std::vector<std::pair<size_t, size_t>> pieces{{0, kPageHeaderSize}};
    for (size_t i = 0; i < total_entries; ++i) {
      const size_t bytes = Node::ElementBytes(n->leaf, n->inodes[i]);
      auto& cur = pieces.back();
      const size_t count = i - cur.first;
      const bool room = count >= min_entries && total_entries - i >= min_entries;
      if (count >= kMaxElements ||
          (room && (cur.second + bytes > page_size || cur.second >= target))) {
        pieces.push_back({i, kPageHeaderSize});
      }
      pieces.back().second += bytes;
    }
    return pieces;
  };
  auto full = cut(page_size);
  if (full.size() < 2 || n->appended_only) return full;
  size_t total = 0;
  for (const auto& piece : full) total += piece.second - kPageHeaderSize;
  return cut(kPageHeaderSize + total / full.size());
}

base::Status Bucket::spillNode(Node* n, int depth) {
  if (n->spilled) return base::Ok();
  if (depth > 2 * static_cast<int>(Cursor::kMaxDepth)) return base::Fail(Corrupt("tree too deep"));
  const std::vector<Node*> kids = n->children;
  for (Node* c : kids) {
    if (!c->dead) RETURN_IF_ERROR(spillNode(c, depth + 1));
  }
  n->children.clear();
  if (n->inodes.empty() && n->parent != nullptr) return base::Fail(Corrupt("empty node"));
  const size_t page_size = tx_->meta_.page_size;
  // Pages are written straight from ranges of this node's inodes; the node keeps the first
  // page's identity, the others only get an entry in the parent.
  const auto pieces = split(n);
  if (pieces.size() > 1 && n->parent == nullptr) n->parent = newNode(false, nullptr);
  RETURN_IF_ERROR(releasePage(n));
  if (!n->leaf) {
    for (const Inode& in : n->inodes) {
      // Every temporary child was spilled above and its entry now names real pages.
      if (in.pgid >= kFirstTemporaryPgid) return base::Fail(Corrupt("unspilled child node"));
    }
  }
  for (size_t j = 0; j < pieces.size(); ++j) {
    const size_t begin = pieces[j].first;
    const size_t end = j + 1 < pieces.size() ? pieces[j + 1].first : n->inodes.size();
    const size_t npages = (pieces[j].second + page_size - 1) / page_size;
    ASSIGN_OR_RETURN(auto page, tx_->allocate(npages));
    const auto overflow = static_cast<uint32_t>(npages - 1);
    n->WriteRange(begin, end, page.first, overflow, page.second);
    if (j == 0) {
      n->pgid = page.first;
      n->overflow = overflow;
    }
    if (n->parent != nullptr) {
      const std::string_view first = n->inodes[begin].key;
      const std::string_view old = j == 0 && !n->key.empty() ? n->key : first;
      n->parent->Put(old, first, {}, page.first, 0);
    }
  }
  if (!n->inodes.empty()) n->key = n->inodes[0].key;
  n->spilled = true;
  return base::Ok();
}

}  // namespace engine
