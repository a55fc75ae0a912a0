// Opens arbitrary bytes as a store file and walks every bucket and key, then tries one write
// transaction and walks again. Damaged files must give errors: no crash, hang or leak.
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

const std::string& TempPath() {
  static const ScratchFile file;
  return file.path;
}

// Visits every entry below `b`; the budget bounds the work on files whose buckets share pages.
base::Status Walk(engine::Bucket* b, int depth, long* budget) {
  if (depth > 16) return base::Ok();
  engine::Cursor c = b->NewCursor();
  for (c.First(); c.Valid() && --*budget > 0; c.Next()) {
    if (!c.IsBucket()) continue;
    ASSIGN_OR_RETURN(engine::Bucket * child, b->GetBucket(c.key()));
    if (child != nullptr) RETURN_IF_ERROR(Walk(child, depth + 1, budget));
  }
  for (c.Last(); c.Valid() && --*budget > 0; c.Prev()) {
  }
  return c.status();
}

base::Status WalkAll(engine::Tx& tx) {
  (void)tx.Check();
  long budget = 200000;
  engine::Cursor c = tx.NewCursor();
  for (c.First(); c.Valid() && --budget > 0; c.Next()) {
    if (!c.IsBucket()) continue;
    ASSIGN_OR_RETURN(engine::Bucket * b, tx.GetBucket(c.key()));
    if (b != nullptr) RETURN_IF_ERROR(Walk(b, 0, &budget));
  }
  return c.status();
}

base::Status Change(engine::Tx& tx) {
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
      RETURN_IF_ERROR(b->CreateBucketIfNotExists("fuzz-bucket"));
    }
    if (c.Next(), c.Valid() && c.IsBucket()) RETURN_IF_ERROR(tx.DeleteBucket(std::string(c.key())));
  }
  ASSIGN_OR_RETURN(engine::Bucket * mine, tx.CreateBucketIfNotExists("fuzz-top"));
  return mine->Put("k", "v");
}

// Mutated metas almost never carry a matching checksum; for odd-length inputs (the last byte
// dropped) both get a correct one, so the fuzzer also explores meta fields.
std::vector<uint8_t> Prepare(const uint8_t* data, size_t size) {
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
  const std::string& path = TempPath();
  const std::vector<uint8_t> bytes = Prepare(data, size);
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);

  auto db = engine::DB::Open(path, engine::DB::Options{});
  if (!db) return 0;
  (void)(*db)->View(WalkAll);
  (void)(*db)->Update(Change);
  (void)(*db)->View(WalkAll);
  if (!(*db)->Close()) abort();
  return 0;
}
