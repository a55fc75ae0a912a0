// A cursor walks one bucket's entries in ascending byte order of their keys, forwards or back.
// Use: for (c.First(); c.Valid(); c.Next()) {...}, then check status(): a damaged page ends the
// walk with an error there, and a damaged tree can never make it repeat or loop (Tx::Check
// finds every fault). Keys and values stay valid until the transaction ends. Changing the
// bucket invalidates the position (Seek again to resume); to delete while walking, collect the
// keys first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/engine/format.h"

namespace engine {

class Bucket;
class Node;

class Cursor {
 public:
  void First();
  void Last();
  void Next();
  void Prev();
  // Positions on the first key >= `key`.
  void Seek(std::string_view key);

  bool Valid() const { return valid_; }
  std::string_view key() const { return key_; }
  // The value; empty for a nested bucket (open it with Bucket::GetBucket(key())).
  std::string_view value() const { return (flags_ & kBucketFlag) ? std::string_view() : value_; }
  bool IsBucket() const { return (flags_ & kBucketFlag) != 0; }
  // Ok, or the damage that stopped the cursor.
  const base::Status& status() const { return status_; }

 private:
  friend class Bucket;
  struct Frame {
    PageView page;
    Node* node = nullptr;
    size_t index = 0;
    size_t count = 0;
    bool leaf() const;
  };
  static constexpr size_t kMaxDepth = 64;

  explicit Cursor(Bucket* bucket) : bucket_(bucket) {}
  void reset();
  bool fail(base::Error err);
  bool pushRoot();
  bool pushChild();
  bool descendFirst();
  bool descendLast();
  void settleForward();
  void stepBack();
  void load(int direction);
  // Guards a walk against damaged trees that would repeat or loop: a leaf's first key must not
  // exceed its last, and a leaf entered forwards must start past the last key loaded (backwards:
  // end before it). Then the leaves' first keys strictly rise along a walk, so no leaf is visited
  // twice. Order inside a leaf is left to Tx::Check.
  bool leafInOrder(const Frame& f, int direction) const;
  // Descends to the leaf slot where `key` is or would go; true when positioned (found or not).
  bool seekSlot(std::string_view key);
  // After SeekSlot: whether the slot holds `key`, and its raw value and flags.
  bool slotMatches(std::string_view key, std::string_view* value, uint32_t* flags);
  // The leaf node of the current position, reading the path into memory (write transactions).
  base::Result<Node*> leafNode();

  Bucket* bucket_;
  std::vector<Frame> stack_;
  bool valid_ = false;
  std::string_view key_;
  std::string_view value_;
  uint32_t flags_ = 0;
  bool has_prev_ = false;
  // The last key loaded. A view is enough: every key lives in the mapped file or the
  // transaction's arena until the transaction ends.
  std::string_view prev_key_;
  base::Status status_;
};

}  // namespace engine
