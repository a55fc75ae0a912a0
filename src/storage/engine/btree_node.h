// A branch or leaf page brought into memory by a write transaction so it can be changed. Nodes
// are split into page-sized pieces and written out at commit; until then they may grow freely.
// Keys and values are views: into the mapped file for what was read (those pages are not
// rewritten while the transaction runs) or into the transaction's arena for what it wrote.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "storage/engine/format.h"

namespace engine {

// A key's first 16 bytes, zero-padded, as two numbers that order as the bytes do. A search
// through a node compares these first: the key bytes themselves lie scattered over the mapped
// file and the transaction's arena, and reaching them costs a cache miss per probe.
struct KeyHead {
  uint64_t hi = 0;
  uint64_t lo = 0;

  KeyHead() = default;
  explicit KeyHead(std::string_view key) {
    uint8_t buf[16] = {};
    if (!key.empty()) std::memcpy(buf, key.data(), std::min(key.size(), sizeof buf));
    hi = __builtin_bswap64(Load64(buf));
    lo = __builtin_bswap64(Load64(buf + 8));
  }
  friend auto operator<=>(const KeyHead&, const KeyHead&) = default;
};

struct Inode {
  Inode() = default;
  Inode(uint32_t flags_in, Pgid pgid_in, std::string_view key_in, std::string_view value_in)
      : flags(flags_in), pgid(pgid_in), key(key_in), value(value_in), head(key_in) {}

  uint32_t flags = 0;  // leaf: kBucketFlag or 0
  Pgid pgid = 0;       // branch: the child page
  std::string_view key;    // set through SetKey, which keeps `head` in step
  std::string_view value;  // leaf only
  KeyHead head;

  void SetKey(std::string_view k) {
    key = k;
    head = KeyHead(k);
  }
};

// Orders `in`'s key against `key`, whose head is `head`, as CompareKeys does. Keys of at most 16
// bytes with equal heads differ only in length: the shorter one is a prefix of the other.
inline int CompareInodeKey(const Inode& in, std::string_view key, const KeyHead& head) {
  if (in.head != head) return in.head < head ? -1 : 1;
  if (in.key.size() <= sizeof(KeyHead) && key.size() <= sizeof(KeyHead)) {
    return in.key.size() == key.size() ? 0 : (in.key.size() < key.size() ? -1 : 1);
  }
  return CompareKeys(in.key, key);
}

class Node {
 public:
  bool leaf = true;
  Node* parent = nullptr;
  Pgid pgid = 0;            // the page this node was read from (0: new or inline)
  uint32_t overflow = 0;    // that page's overflow count, for freeing it
  std::string_view key;     // the key under which the parent referred to it when read
  bool unbalanced = false;  // something was deleted; check the fill at commit
  bool spilled = false;
  bool dead = false;  // merged away or removed
  // No insert has landed before the last inode: the node only grew at its end, as with
  // ascending keys. Such a node is split into full pages; others into evenly filled ones.
  bool appended_only = true;
  // Ascending by key. A vector: nodes stay small (DB::Options::max_node_entries), so an insert
  // moves little, and a search probes one contiguous array.
  std::vector<Inode> inodes;
  std::vector<Node*> children;  // the children read into memory

  // Copies a page's elements. False when an element is out of bounds.
  bool Read(const PageView& page);
  // Bytes this node needs as one page image.
  size_t Size() const;
  static size_t ElementBytes(bool leaf, const Inode& in) {
    return kElementSize + in.key.size() + (leaf ? in.value.size() : 0);
  }
  // Writes the page image of inodes [begin, end): header with id `id` and `overflow`, elements,
  // keys and values.
  void WriteRange(size_t begin, size_t end, Pgid id, uint32_t overflow, uint8_t* out) const;
  void Write(Pgid id, uint32_t overflow, uint8_t* out) const {
    WriteRange(0, inodes.size(), id, overflow, out);
  }

  // Index of the first inode whose key is >= `key`.
  size_t LowerBound(std::string_view key) const;
  // Replaces the inode keyed `old_key` (or inserts one) with the given contents, which must
  // outlive the node (mapped file or arena).
  void Put(std::string_view old_key, std::string_view new_key, std::string_view value, Pgid child,
           uint32_t flags);
  // Puts a leaf entry at slot `i`, found by a search for `key`: replaces it when it holds `key`.
  void PutAt(size_t i, std::string_view key, std::string_view value, uint32_t flags);
  void Del(std::string_view key);
  void RemoveChild(Node* child);
};

}  // namespace engine
