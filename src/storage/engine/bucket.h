// A bucket: a named key space inside a transaction holding key/value pairs and nested buckets.
// Keys are non-empty byte strings of at most 32 KiB; values may be empty, which is distinct from
// a missing key. A Bucket* belongs to its transaction and stays valid until the transaction ends
// or the bucket (or a bucket around it) is deleted. Writes need a writable transaction.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "storage/engine/cursor.h"
#include "storage/engine/format.h"

namespace engine {

class Tx;
class Node;

class Bucket {
 public:
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;
  ~Bucket();

  // The value under `key`, or nullopt when the key is missing or holds a nested bucket. The view
  // stays valid until the transaction ends.
  base::Result<std::optional<std::string_view>> Get(std::string_view key);
  // Stores `value` under `key`, replacing a value; ErrIncompatibleValue when `key` is a bucket.
  base::Status Put(std::string_view key, std::string_view value);
  // Removes `key`; a missing key is no error; ErrIncompatibleValue when `key` is a bucket.
  base::Status Delete(std::string_view key);

  // The nested bucket `name`, or nullptr when there is none.
  base::Result<Bucket*> GetBucket(std::string_view name);
  // ErrBucketExists when it exists, ErrIncompatibleValue when `name` holds a plain value.
  base::Result<Bucket*> CreateBucket(std::string_view name);
  base::Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Deletes the nested bucket and everything in it; ErrBucketNotFound when missing.
  base::Status DeleteBucket(std::string_view name);

  Cursor NewCursor() { return Cursor(this); }
  // Calls `fn` for every entry in key order; stops at and returns the first error.
  base::Status ForEach(const std::function<base::Status(
                           std::string_view key, std::string_view value, bool is_bucket)>& fn);

  // The bucket's counter, kept in the file with it.
  uint64_t Sequence() const { return header_.sequence; }
  base::Status SetSequence(uint64_t value);
  // Increments the counter and returns the new value.
  base::Result<uint64_t> NextSequence();

  Tx& tx() const { return *tx_; }

 private:
  friend class Tx;
  friend class Cursor;

  Bucket(Tx* tx, BucketHeader header);
  // Opens the nested bucket described by the leaf value `value`.
  base::Result<std::unique_ptr<Bucket>> openChild(std::string_view value);
  base::Status checkWritable() const;
  base::Result<std::optional<std::string_view>> getFromPages(std::string_view key);
  base::Result<Node*> rootNode();
  base::Result<Node*> childNode(Node* parent, size_t index);
  Node* newNode(bool leaf, Node* parent);
  // Frees every page of this bucket's tree and of the buckets inside it.
  base::Status freeAll();
  base::Status freeTree(Pgid root, int depth);

  // Commit: merges underfilled nodes, then writes nested buckets' values and splits and writes
  // every changed node of this bucket and the buckets inside it.
  base::Status rebalance();
  // Reads into memory the path to the entry of every changed nested bucket, which the commit
  // rewrites with the bucket's new value: then PagesNeeded sees every node the commit writes.
  base::Status readChangedPaths();
  // The leaf node holding the entry of nested bucket `name`, read into memory.
  base::Result<Node*> childEntryNode(const std::string& name);
  base::Status rebalanceNode(Node* n);
  base::Status spill();
  base::Status spillNode(Node* n, int depth);
  std::vector<std::pair<size_t, size_t>> split(const Node* n) const;
  base::Status kill(Node* n);
  // Forgets the page `n` was read from and frees it (temporary ids have no page).
  base::Status releasePage(Node* n);
  // Divides `n`, and then its parents, while they hold more entries than the store allows
  // (DB::Options::max_node_entries).
  base::Status afterInsert(Node* n);
  // Registers `n` under a fresh temporary id and returns it.
  Pgid newTemporaryPgid(Node* n);

  // Every page a branch node is split into holds at least this many entries (all of them when
  // the node has fewer than twice as many). The pieces of a node become entries of its parent,
  // so each new level above a split root has at most half the entries of the one below it and
  // the splitting ends in a single root. With one entry per page, a key too large to share a
  // page would split the same two entries again on every level, adding levels without end.
  static constexpr size_t kMinBranchEntries = 2;
  // Ids from here on name nodes divided off during the transaction; no file gets this large.
  static constexpr Pgid kFirstTemporaryPgid = Pgid{1} << 62;
  // Pages the live nodes of this bucket and the buckets opened inside it need, each node
  // counted as one page image: the data a commit writes, for its page budget.
  size_t pagesNeeded() const;
  bool inlineable() const;
  std::string encodedValue() const;

  Tx* tx_;
  bool is_root_ = false;
  BucketHeader header_;
  std::string inline_copy_;  // an inline bucket's page image, owned
  PageView inline_page_;
  Node* root_node_ = nullptr;              // set once the bucket has been changed
  std::unordered_map<Pgid, Node*> nodes_;  // nodes by page id or temporary id
  Pgid next_temporary_pgid_ = kFirstTemporaryPgid;
  std::vector<std::unique_ptr<Node>> owned_nodes_;
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> children_;
};

}  // namespace engine
