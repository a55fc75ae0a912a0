/*
 * Defines the engine's sentinel errors in one place, so that code matching an error and code
 * returning it refer to the same objects, and the helper that puts detail around the damage
 * sentinel.
 */
#include "storage/engine/errors.h"

namespace engine {

const base::Error ErrTimeout("timeout");
const base::Error ErrInvalid("not a store file");
const base::Error ErrCorrupt("damaged store file");
const base::Error ErrDatabaseNotOpen("database not open");
const base::Error ErrTxOpen("transactions still open");
const base::Error ErrTxClosed("transaction closed");
const base::Error ErrTxNotWritable("transaction not writable");
// Begin returns this for write transactions once broken_ is set; read transactions can still
// start.
const base::Error ErrNeedsReopen("a commit failed part-way; reopen the store before writing");
const base::Error ErrBucketNotFound("bucket not found");
const base::Error ErrBucketExists("bucket already exists");
const base::Error ErrBucketNameRequired("bucket name required");
const base::Error ErrKeyRequired("key required");
const base::Error ErrKeyTooLarge("key too large");
const base::Error ErrValueTooLarge("value too large");
const base::Error ErrIncompatibleValue("incompatible value");
const base::Error ErrPageBudget("commit exceeds its page budget");

base::Error Corrupt(std::string detail) { return base::Wrap(std::move(detail), ErrCorrupt); }

}  // namespace engine
