// Small helpers the repositories share inside a transaction: finding buckets with a repository's
// own "missing" text, reading values as owned copies (engine views die at the bucket's next
// change), index deletes that spare other records' entries, and the record codec (compact JSON
// out; lenient JSON in, so that keys this build does not know are ignored).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "base/result.h"
#include "storage/engine/bucket.h"
#include "storage/engine/tx.h"

namespace kvstore {

// The top-level bucket `name`; an error with the text `missing` when there is none.
base::Result<engine::Bucket*> RequireBucket(engine::Tx& tx, std::string_view name,
                                            std::string_view missing);
// The index bucket `name` inside "idx"; an error with the text `missing` when either is absent.
base::Result<engine::Bucket*> RequireIndex(engine::Tx& tx, std::string_view name,
                                           std::string_view missing);

// The value under `key` as an owned copy; nullopt when missing. An empty key is never stored.
base::Result<std::optional<std::string>> GetCopy(engine::Bucket& bucket, std::string_view key);

// Deletes the index entry `key` only while it still names `id`: an entry that another record
// owns is never taken away from it.
base::Status DeleteIfNames(engine::Bucket& index, std::string_view key, std::string_view id);

// "<what>: <cause>", keeping the cause matchable.
inline base::Error WrapText(std::string_view what, const base::Error& cause) {
  return base::Wrap(std::string(what), cause);
}

// A write step's failure as "<what>: <cause>"; Ok stays Ok.
inline base::Status WrapStatus(std::string_view what, const base::Status& st) {
  if (!st) return base::Fail(WrapText(what, st.error()));
  return base::Ok();
}

template <class T>
base::Result<T> DecodeRecord(std::string_view raw, std::string_view what) {
  T record{};
  if (auto st = base::json::DecodeInto(raw, record, base::json::Mode::kLenient); !st) {
    return base::Fail(WrapText(what, st.error()));
  }
  return record;
}

// The plain values of `bucket` that `keep` accepts, in ascending key order, decoded straight
// from the stored bytes; the others are let go as soon as they are read. The first failure
// fails the whole list.
template <class T, class Keep>
base::Result<std::vector<T>> DecodeValuesIf(engine::Bucket& bucket, std::string_view what,
                                            Keep keep) {
  std::vector<T> out;
  engine::Cursor c = bucket.NewCursor();
  for (c.First(); c.Valid(); c.Next()) {
    // Record buckets hold only records; a nested bucket is nobody's record.
    if (c.IsBucket()) continue;
    ASSIGN_OR_RETURN(T record, DecodeRecord<T>(c.value(), what));
    if (keep(record)) out.push_back(std::move(record));
  }
  RETURN_IF_ERROR(c.status());
  return out;
}

// Every plain value of `bucket`, as DecodeValuesIf.
template <class T>
base::Result<std::vector<T>> DecodeValues(engine::Bucket& bucket, std::string_view what) {
  return DecodeValuesIf<T>(bucket, what, [](const T&) { return true; });
}

}  // namespace kvstore
