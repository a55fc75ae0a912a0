/*
 * Produces random operations on a tree of nested buckets and applies each one both to an in-memory
 * model and to a store transaction, so that the two can be compared. RandomOp draws an operation
 * that fits the model's present state; ApplyToModel and ApplyToTx then carry out that same
 * operation on either side. Dump reads a transaction back into a Tree for comparison, and Describe
 * turns a Tree into text. An operation must be applied before the next one is drawn, since its
 * path and names come from the model.
 */
#include "model.h"

namespace engine_test {
namespace {

// Returns a pointer to a key inside the map, or null for an empty one, in which case no random
// number is drawn. The pointer dangles once that entry is erased.
template <class Map>
const std::string* pick(std::mt19937& rng, const Map& m) {
  if (m.empty()) return nullptr;
  auto it = m.begin();
  std::advance(it, rng() % m.size());
  return &it->first;
}

std::string randomValue(std::mt19937& rng, size_t page_size) {
  const unsigned r = rng() % 100;
  size_t len = r < 5 ? 0 : r < 70 ? rng() % 40 : r < 95 ? rng() % 400 : rng() % (4 * page_size);
  std::string v(len, '\0');
  for (char& c : v) c = static_cast<char>('a' + rng() % 26);
  return v;
}

// Extra key bytes: mostly none or a few, now and then more than a page or up to the key limit,
// so that keys too large to share a page land in leaves and branches.
size_t randomPadding(std::mt19937& rng, size_t page_size, size_t base) {
  const unsigned r = rng() % 100;
  if (r < 25) return rng() % 60;
  // With 1024-byte pages this gives 960 to 4031 bytes. The page size must be at least 64, or the
  // unsigned subtraction wraps.
  if (r < 29) return page_size - 64 + rng() % (3 * page_size);
  // Subtracting the bytes already in the key makes the whole key exactly as long as the limit.
  if (r < 30) return engine::kMaxKeySize - base;
  return 0;
}

// An empty path yields the root. A name that is absent makes at() throw, so the path must exist in
// this very tree.
Tree* walk(Tree& t, const std::vector<std::string>& path) {
  Tree* cur = &t;
  for (const std::string& name : path) cur = &cur->buckets.at(name);
  return cur;
}

base::Status dumpBucket(engine::Bucket* b, Tree* out) {
  engine::Cursor c = b->NewCursor();
  for (c.First(); c.Valid(); c.Next()) {
    if (c.IsBucket()) {
      ASSIGN_OR_RETURN(engine::Bucket * child, b->GetBucket(c.key()));
      if (child == nullptr) return base::Fail("bucket entry without bucket");
      // Indexing creates the child's entry before the recursion, so an empty bucket still shows up
      // in the result.
      RETURN_IF_ERROR(dumpBucket(child, &out->buckets[std::string(c.key())]));
    } else {
      out->values[std::string(c.key())] = std::string(c.value());
    }
  }
  return c.status();
}

void describeInto(const Tree& t, const std::string& prefix, std::string* out) {
  for (const auto& [k, v] : t.values) *out += prefix + k + " (" + std::to_string(v.size()) + ")\n";
  for (const auto& [k, sub] : t.buckets) {
    *out += prefix + k + "/\n";
    describeInto(sub, prefix + k + "/", out);
  }
}

}  // namespace

Op RandomOp(std::mt19937& rng, const Tree& model, size_t page_size) {
  Op op{};
  const Tree* cur = &model;
  // Top level: buckets only. Below, descend further now and then.
  if (model.buckets.empty() || rng() % 20 == 0) {
    if (!model.buckets.empty() && rng() % 3 == 0) {
      return Op{Op::kDeleteBucket, {}, *pick(rng, model.buckets), ""};
    }
    const std::string name = "b" + std::to_string(rng() % 12);
    // A name already in use turns the creation into a deletion, so a create never meets an
    // existing bucket.
    return Op{model.buckets.count(name) ? Op::kDeleteBucket : Op::kCreateBucket, {}, name, ""};
  }
  // Runs at least once, because values live only below the top level. Both the check above and the
  // loop condition ensure that pick finds a bucket.
  do {
    const std::string& name = *pick(rng, cur->buckets);
    op.path.push_back(name);
    cur = &cur->buckets.at(name);
  } while (!cur->buckets.empty() && rng() % 2 == 0);
  const unsigned r = rng() % 100;
  if (r < 65) {
    op.kind = Op::kPut;
    op.key = "k" + std::to_string(rng() % 300);
    op.key.append(randomPadding(rng, page_size, op.key.size()), 'x');
    op.value = randomValue(rng, page_size);
  } else if (r < 85) {
    op.kind = Op::kDelete;
    const std::string* existing = pick(rng, cur->values);
    // A quarter of the deletes, and all in a bucket without values, aim at a key that no put
    // generates, since put keys have a digit after the k.
    op.key = existing != nullptr && rng() % 4 != 0 ? *existing : "k-missing";
  } else if (r < 92) {
    op.kind = Op::kCreateBucket;
    op.key = "b" + std::to_string(rng() % 6);
    if (cur->buckets.count(op.key) != 0) op.kind = Op::kDeleteBucket;
  } else if (r < 96 && !cur->buckets.empty()) {
    op.kind = Op::kDeleteBucket;
    op.key = *pick(rng, cur->buckets);
  } else {
    // Also reached by a roll of 92 to 95 when there is no nested bucket to delete.
    op.kind = Op::kClear;
  }
  return op;
}

void ApplyToModel(Tree& model, const Op& op) {
  Tree* t = walk(model, op.path);
  switch (op.kind) {
    case Op::kPut:
      t->values[op.key] = op.value;
      break;
    case Op::kDelete:
      t->values.erase(op.key);
      break;
    case Op::kCreateBucket:
      t->buckets[op.key];
      break;
    case Op::kDeleteBucket:
      t->buckets.erase(op.key);
      break;
    case Op::kClear:
      // Nested buckets stay, matching the store side, which skips bucket entries.
      t->values.clear();
      break;
  }
}

base::Status ApplyToTx(engine::Tx& tx, const Op& op) {
  if (op.path.empty()) {
    // With an empty path every kind but create is taken as a bucket deletion, so only bucket
    // operations may come without a path.
    if (op.kind != Op::kCreateBucket) return tx.DeleteBucket(op.key);
    auto created = tx.CreateBucket(op.key);
    return created ? base::Ok() : base::Status(created.error());
  }
  ASSIGN_OR_RETURN(engine::Bucket * b, tx.GetBucket(op.path[0]));
  for (size_t i = 1; i < op.path.size() && b != nullptr; ++i) {
    ASSIGN_OR_RETURN(b, b->GetBucket(op.path[i]));
  }
  if (b == nullptr) return base::Fail("bucket path missing");
  switch (op.kind) {
    case Op::kPut:
      return b->Put(op.key, op.value);
    case Op::kDelete:
      return b->Delete(op.key);
    case Op::kCreateBucket: {
      auto created = b->CreateBucket(op.key);
      return created ? base::Ok() : base::Status(created.error());
    }
    case Op::kDeleteBucket:
      return b->DeleteBucket(op.key);
    case Op::kClear: {
      // Keys are copied out first and deleted after the scan, so the cursor never moves over a
      // bucket that is being changed.
      std::vector<std::string> keys;
      engine::Cursor c = b->NewCursor();
      for (c.First(); c.Valid(); c.Next()) {
        if (!c.IsBucket()) keys.emplace_back(c.key());
      }
      RETURN_IF_ERROR(c.status());
      for (const std::string& k : keys) RETURN_IF_ERROR(b->Delete(k));
      return base::Ok();
    }
  }
  return base::Ok();
}

base::Result<Tree> Dump(engine::Tx& tx) {
  Tree out;
  engine::Cursor c = tx.NewCursor();
  for (c.First(); c.Valid(); c.Next()) {
    if (!c.IsBucket()) return base::Fail("plain value at the top level");
    ASSIGN_OR_RETURN(engine::Bucket * b, tx.GetBucket(c.key()));
    if (b == nullptr) return base::Fail("bucket entry without bucket");
    RETURN_IF_ERROR(dumpBucket(b, &out.buckets[std::string(c.key())]));
  }
  RETURN_IF_ERROR(c.status());
  return out;
}

// Values appear only by their length, so trees differing just in value bytes of equal length give
// the same text.
std::string Describe(const Tree& t) {
  std::string out;
  describeInto(t, "", &out);
  return out;
}

}  // namespace engine_test
