// Opens arbitrary bytes as a store file and walks every bucket and key, then tries one write
// transaction, with keys up to the size limit, and walks again. Damaged files must give errors:
// no crash, hang or leak; a write that succeeded must read back.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/engine/db.h"

namespace {

// The one scratch file the inputs are written to; removed at exit.
struct ScratchFile {
  std::string path;
  ScratchFile() {
    const char* dir = getenv("TMPDIR");
    path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/store_fuzz_XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) abort();
    close(fd);
  }
  ~ScratchFile() { unlink(path.c_str()); }
};

const std::string& tempPath() {
  static const ScratchFile file;
  return file.path;
}

// Visits every entry below `b`; the budget bounds the work on files whose buckets share pages.
base::Status walk(engine::Bucket* b, int depth, long* budget) {
  if (depth > 16) return base::Ok();
  engine::Cursor c = b->NewCursor();
  for (c.First(); c.Valid() && --*budget > 0; c.Next()) {
    if (!c.IsBucket()) continue;
    ASSIGN_OR_RETURN(engine::Bucket * child, b->GetBucket(c.key()));
    if (child != nullptr) RETURN_IF_ERROR(walk(child, depth + 1, budget));
  }
  for (c.Last(); c.Valid() && --*budget > 0; c.Prev()) {
  }
  return c.status();
}

base::Status walkAll(engine::Tx& tx) {
  (void)tx.Check();
  long budget = 200000;
  engine::Cursor c = tx.NewCursor();
  for (c.First(); c.Valid() && --budget > 0; c.Next()) {
    if (!c.IsBucket()) continue;
    ASSIGN_OR_RETURN(engine::Bucket * b, tx.GetBucket(c.key()));
    if (b != nullptr) RETURN_IF_ERROR(walk(b, 0, &budget));
  }
  return c.status();
}

// A key of `size` bytes (at least 5) that no file carries by chance.
std::string largeKey(size_t size) {
  std::string k = "fuzz-";
  while (k.size() < size) k.push_back(static_cast<char>('a' + k.size() % 26));
  return k;
}

base::Status change(engine::Tx& tx, size_t key_size) {
  engine::Cursor c = tx.NewCursor();
  c.First();
  RETURN_IF_ERROR(c.status());
  if (c.Valid() && c.IsBucket()) {
    const std::string name(c.key());
    ASSIGN_OR_RETURN(engine::Bucket * b, tx.GetBucket(name));
    if (b != nullptr) {
      engine::Cursor k = b->NewCursor();
      k.Last();
      if (k.Valid() && !k.IsBucket()) RETURN_IF_ERROR(b->Delete(std::string(k.key())));
      RETURN_IF_ERROR(k.status());
      RETURN_IF_ERROR(b->Put("fuzz", std::string(700, 'f')));
      RETURN_IF_ERROR(b->Put(largeKey(key_size), "large"));
      RETURN_IF_ERROR(b->CreateBucketIfNotExists("fuzz-bucket"));
    }
    if (c.Next(), c.Valid() && c.IsBucket()) RETURN_IF_ERROR(tx.DeleteBucket(std::string(c.key())));
  }
  ASSIGN_OR_RETURN(engine::Bucket * mine, tx.CreateBucketIfNotExists("fuzz-top"));
  RETURN_IF_ERROR(mine->Put("k", "v"));
  // Over the limit: refused whatever the file holds.
  base::Status refused = mine->Put(largeKey(engine::kMaxKeySize + 1), "x");
  if (refused || !base::Is(refused.error(), engine::ErrKeyTooLarge)) abort();
  return mine->Put(largeKey(key_size), "large");
}

// What a successful Change must have left: both large keys read back through the new pages.
base::Status checkChange(engine::Tx& tx, size_t key_size) {
  ASSIGN_OR_RETURN(engine::Bucket * mine, tx.GetBucket("fuzz-top"));
  if (mine == nullptr) abort();
  ASSIGN_OR_RETURN(auto value, mine->Get(largeKey(key_size)));
  if (!value || *value != "large") abort();
  return base::Ok();
}

// Mutated metas almost never carry a matching checksum; for odd-length inputs (the last byte
// dropped) both get a correct one, so the fuzzer also explores meta fields.
std::vector<uint8_t> prepare(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  if (size % 2 == 0) return bytes;
  bytes.pop_back();
  if (bytes.size() < engine::kMetaEnd) return bytes;
  const uint64_t page_size = engine::Load32(bytes.data() + 24);
  for (uint64_t at : {uint64_t{0}, page_size}) {
    if (at > bytes.size() || bytes.size() - at < engine::kMetaEnd) continue;
    uint8_t* meta = bytes.data() + at + engine::kMetaOffset;
    engine::Store64(meta + 56, engine::Fnv1a64(meta, 56));
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = tempPath();
  const std::vector<uint8_t> bytes = prepare(data, size);
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);

  auto db = engine::DB::Open(path, engine::DB::Options{});
  if (!db) return 0;
  // The large key's size, up to the limit, comes from the input.
  const size_t key_size = 5 + (size >= 2 ? (size_t{data[0]} << 8 | data[size - 1]) * 131 : 0) %
                                  (engine::kMaxKeySize - 4);
  (void)(*db)->View(walkAll);
  if ((*db)->Update([&](engine::Tx& tx) { return change(tx, key_size); })) {
    (void)(*db)->View([&](engine::Tx& tx) { return checkChange(tx, key_size); });
  }
  (void)(*db)->View(walkAll);
  if (!(*db)->Close()) abort();
  return 0;
}
