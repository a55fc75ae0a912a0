// The errors the storage engine reports. Each is a sentinel: match it with base::Is(), since the
// engine wraps most of them with detail ("page 7: bad page flags 0x20: damaged store file").
#pragma once

#include <string>

#include "base/error.h"

namespace engine {

extern const base::Error ErrTimeout;          // "timeout": the file stayed locked by another opener
extern const base::Error ErrInvalid;          // "not a store file"
extern const base::Error ErrCorrupt;          // "damaged store file"
extern const base::Error ErrDatabaseNotOpen;  // "database not open"
extern const base::Error ErrTxOpen;           // "transactions still open"
extern const base::Error ErrTxClosed;         // "transaction closed"
extern const base::Error ErrTxNotWritable;    // "transaction not writable"
extern const base::Error ErrNeedsReopen;      // a commit failed half-way; reopen before writing
extern const base::Error ErrBucketNotFound;   // "bucket not found"
extern const base::Error ErrBucketExists;     // "bucket already exists"
extern const base::Error ErrBucketNameRequired;  // "bucket name required"
extern const base::Error ErrKeyRequired;         // "key required"
extern const base::Error ErrKeyTooLarge;         // "key too large"
extern const base::Error ErrValueTooLarge;       // "value too large"
extern const base::Error ErrIncompatibleValue;  // a plain value where a bucket is expected, or back
// A commit wanted far more pages than its changed data needs (see Tx::Commit); it was refused
// and rolled back, leaving the file as it was.
extern const base::Error ErrPageBudget;  // "commit exceeds its page budget"

// `detail` wrapped around ErrCorrupt, so that Is(err, ErrCorrupt) holds.
base::Error Corrupt(std::string detail);

}  // namespace engine
