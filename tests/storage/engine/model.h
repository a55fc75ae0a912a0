// An in-memory model of a store's buckets, random changes applied to both the model and a
// transaction, and a dump of a transaction's contents to compare against the model.
#pragma once

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/engine/tx.h"

namespace engine_test {

struct Tree {
  std::map<std::string, std::string> values;
  std::map<std::string, Tree> buckets;
  bool operator==(const Tree&) const = default;
};

struct Op {
  enum Kind { kPut, kDelete, kCreateBucket, kDeleteBucket, kClear } kind;
  std::vector<std::string> path;  // bucket names from the top level down
  std::string key;                // key or bucket name
  std::string value;
};

// A random change valid for `model`; value sizes reach several pages of `page_size`, key sizes
// reach the key limit.
Op RandomOp(std::mt19937& rng, const Tree& model, size_t page_size);
void ApplyToModel(Tree& model, const Op& op);
base::Status ApplyToTx(engine::Tx& tx, const Op& op);
// Everything the transaction sees, as a model.
base::Result<Tree> Dump(engine::Tx& tx);
std::string Describe(const Tree& t);

}  // namespace engine_test
