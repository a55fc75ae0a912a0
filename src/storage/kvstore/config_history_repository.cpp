#include "storage/kvstore/config_history_repository.h"

#include <algorithm>
#include <vector>

#include "storage/kvstore/bucket_access.h"
#include "storage/repository/errors.h"

namespace kvstore {
namespace {

using repository::HistoryState;

constexpr std::string_view kEntries = "entries";
constexpr std::string_view kHead = "head";
constexpr std::string_view kUndo = "undo";
constexpr char kPresent = '+';
constexpr char kAbsent = '-';
constexpr std::string_view kHistoryDecode = "decode history entry";

struct Buckets {
  engine::Bucket* entries = nullptr;
  engine::Bucket* head = nullptr;
  engine::Bucket* undo = nullptr;
};

// The history's buckets; nullopt when no entry was ever written.
base::Result<std::optional<Buckets>> openBuckets(engine::Tx& tx) {
  ASSIGN_OR_RETURN(engine::Bucket * root, tx.GetBucket(kConfigHistoryBucket));
  if (root == nullptr) return std::optional<Buckets>();
  Buckets b;
  ASSIGN_OR_RETURN(b.entries, root->GetBucket(kEntries));
  ASSIGN_OR_RETURN(b.head, root->GetBucket(kHead));
  ASSIGN_OR_RETURN(b.undo, root->GetBucket(kUndo));
  if (b.entries == nullptr || b.head == nullptr || b.undo == nullptr) {
    return base::Fail("config_history bucket is missing one of entries, head and undo");
  }
  return std::optional<Buckets>(b);
}

base::Result<Buckets> createBuckets(engine::Tx& tx) {
  ASSIGN_OR_RETURN(engine::Bucket * root, tx.CreateBucketIfNotExists(kConfigHistoryBucket));
  Buckets b;
  ASSIGN_OR_RETURN(b.entries, root->CreateBucketIfNotExists(kEntries));
  ASSIGN_OR_RETURN(b.head, root->CreateBucketIfNotExists(kHead));
  ASSIGN_OR_RETURN(b.undo, root->CreateBucketIfNotExists(kUndo));
  return b;
}

std::string undoPrefix(std::string_view entry_id) {
  std::string prefix(entry_id);
  prefix.push_back('\0');
  return prefix;
}

// The entries' ids, oldest first.
base::Result<std::vector<std::string>> entryIDs(engine::Bucket& entries) {
  std::vector<std::string> ids;
  engine::Cursor c = entries.NewCursor();
  for (c.First(); c.Valid(); c.Next()) {
    if (!c.IsBucket()) ids.emplace_back(c.key());
  }
  RETURN_IF_ERROR(c.status());
  return ids;
}

base::Result<HistoryState> readHead(engine::Bucket& head) {
  HistoryState state;
  engine::Cursor c = head.NewCursor();
  for (c.First(); c.Valid(); c.Next()) {
    if (!c.IsBucket()) state.emplace(std::string(c.key()), std::string(c.value()));
  }
  RETURN_IF_ERROR(c.status());
  return state;
}

// Turns the state of the entry after `entry_id` into that entry's own state.
base::Status applyUndo(engine::Bucket& undo, std::string_view entry_id, HistoryState& state) {
  const std::string prefix = undoPrefix(entry_id);
  engine::Cursor c = undo.NewCursor();
  for (c.Seek(prefix); c.Valid() && c.key().starts_with(prefix); c.Next()) {
    std::string key(c.key().substr(prefix.size()));
    std::string_view value = c.value();
    if (value.empty() || (value[0] != kPresent && value[0] != kAbsent)) {
      return base::Fail("config_history undo record of " + std::string(entry_id) + " is damaged");
    }
    if (value[0] == kAbsent) {
      state.erase(key);
    } else {
      state.insert_or_assign(std::move(key), std::string(value.substr(1)));
    }
  }
  return c.status();
}

base::Status dropUndo(engine::Bucket& undo, std::string_view entry_id) {
  const std::string prefix = undoPrefix(entry_id);
  std::vector<std::string> keys;  // collected first: a change invalidates the cursor
  engine::Cursor c = undo.NewCursor();
  for (c.Seek(prefix); c.Valid() && c.key().starts_with(prefix); c.Next()) {
    keys.emplace_back(c.key());
  }
  RETURN_IF_ERROR(c.status());
  for (const std::string& key : keys) RETURN_IF_ERROR(undo.Delete(key));
  return base::Ok();
}

// Makes the head hold `state`; with a newest entry, first records on it how to get its own
// state back. The number of records that differ. The head is walked once beside `state`, and
// only what differs is copied.
base::Result<std::int64_t> moveHead(Buckets& b, const std::optional<std::string>& newest,
                                    const HistoryState& state) {
  struct Change {
    std::string key;
    std::optional<std::string> before;  // the head's record; none: the head had none
    const std::string* after;           // the state's record; null: the state has none
  };
  std::vector<Change> changes;  // collected first: a write invalidates the cursor
  auto want = state.begin();
  engine::Cursor c = b.head->NewCursor();
  for (c.First(); c.Valid(); c.Next()) {
    if (c.IsBucket()) continue;
    const std::string_view key = c.key();
    for (; want != state.end() && want->first < key; ++want) {
      changes.push_back({want->first, std::nullopt, &want->second});
    }
    if (want != state.end() && want->first == key) {
      if (want->second != c.value()) {
        changes.push_back({want->first, std::string(c.value()), &want->second});
      }
      ++want;
    } else {
      changes.push_back({std::string(key), std::string(c.value()), nullptr});
    }
  }
  RETURN_IF_ERROR(c.status());
  for (; want != state.end(); ++want) changes.push_back({want->first, std::nullopt, &want->second});

  for (const Change& ch : changes) {
    if (newest) {
      std::string value(1, ch.before ? kPresent : kAbsent);
      if (ch.before) value += *ch.before;
      RETURN_IF_ERROR(b.undo->Put(undoPrefix(*newest) + ch.key, value));
    }
    if (ch.after != nullptr) {
      RETURN_IF_ERROR(b.head->Put(ch.key, *ch.after));
    } else {
      RETURN_IF_ERROR(b.head->Delete(ch.key));
    }
  }
  return static_cast<std::int64_t>(changes.size());
}

}  // namespace

base::Result<std::vector<domain::ConfigHistoryEntry>> ConfigHistoryRepository::List(
    const base::ContextPtr& ctx) {
  std::vector<domain::ConfigHistoryEntry> entries;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(std::optional<Buckets> b, openBuckets(tx));
    if (!b) return base::Ok();
    ASSIGN_OR_RETURN(entries,
                     DecodeValues<domain::ConfigHistoryEntry>(*b->entries, kHistoryDecode));
    return base::Ok();
  }));
  std::reverse(entries.begin(), entries.end());
  return entries;
}

base::Result<domain::ConfigHistoryEntry> ConfigHistoryRepository::Get(const base::ContextPtr& ctx,
                                                                      std::string_view id) {
  domain::ConfigHistoryEntry entry;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(std::optional<Buckets> b, openBuckets(tx));
    if (!b) return base::Fail(repository::ErrNotFound);
    ASSIGN_OR_RETURN(std::optional<std::string> raw, GetCopy(*b->entries, id));
    if (!raw) return base::Fail(repository::ErrNotFound);
    ASSIGN_OR_RETURN(entry, DecodeRecord<domain::ConfigHistoryEntry>(*raw, kHistoryDecode));
    return base::Ok();
  }));
  return entry;
}

base::Result<HistoryState> ConfigHistoryRepository::State(const base::ContextPtr& ctx,
                                                          std::string_view id) {
  HistoryState state;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(std::optional<Buckets> b, openBuckets(tx));
    if (!b) return base::Fail(repository::ErrNotFound);
    ASSIGN_OR_RETURN(std::vector<std::string> ids, entryIDs(*b->entries));
    auto at = std::find(ids.begin(), ids.end(), id);
    if (at == ids.end()) return base::Fail(repository::ErrNotFound);
    ASSIGN_OR_RETURN(state, readHead(*b->head));
    // From the newest entry's predecessor back to the one asked for.
    for (auto it = ids.end() - 1; it != at;) {
      --it;
      RETURN_IF_ERROR(applyUndo(*b->undo, *it, state));
    }
    return base::Ok();
  }));
  return state;
}

base::Result<std::optional<domain::ConfigHistoryEntry>> ConfigHistoryRepository::Append(
    const base::ContextPtr& ctx, domain::ConfigHistoryEntry entry, const HistoryState& state,
    std::size_t limit) {
  if (entry.ID.empty()) return base::Fail("history entry id is required");
  limit = std::max<std::size_t>(limit, 1);
  std::optional<domain::ConfigHistoryEntry> added;
  RETURN_IF_ERROR(scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Buckets b, createBuckets(tx));
    ASSIGN_OR_RETURN(std::vector<std::string> ids, entryIDs(*b.entries));
    std::optional<std::string> newest;
    if (!ids.empty()) newest = ids.back();
    if (newest && entry.ID <= *newest) {
      return base::Fail("history entry " + entry.ID + " does not follow the newest, " + *newest);
    }
    ASSIGN_OR_RETURN(entry.Changes, moveHead(b, newest, state));
    if (newest && entry.Changes == 0) return base::Ok();
    RETURN_IF_ERROR(
        WrapStatus("save history entry", b.entries->Put(entry.ID, base::json::Encode(entry))));
    ids.push_back(entry.ID);
    for (size_t i = 0; ids.size() - i > limit; ++i) {
      RETURN_IF_ERROR(b.entries->Delete(ids[i]));
      RETURN_IF_ERROR(dropUndo(*b.undo, ids[i]));
    }
    added = std::move(entry);
    return base::Ok();
  }));
  return added;
}

}  // namespace kvstore
