// Writes a few valid store files into a directory, as the seed corpus of store_fuzz: an empty
// store, one with nested, inline and large buckets, the same without a stored freelist, and one
// with keys of several pages.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "storage/engine/db.h"

namespace {

base::Status fill(engine::Tx& tx) {
  ASSIGN_OR_RETURN(engine::Bucket * a, tx.CreateBucket("alpha"));
  for (int i = 0; i < 60; ++i)
    RETURN_IF_ERROR(a->Put("key" + std::to_string(i), std::string(i, 'v')));
  RETURN_IF_ERROR(a->Put("big", std::string(3000, 'b')));
  ASSIGN_OR_RETURN(engine::Bucket * idx, tx.CreateBucket("idx"));
  ASSIGN_OR_RETURN(engine::Bucket * small, idx->CreateBucket("small"));
  RETURN_IF_ERROR(small->Put("x", "1"));
  RETURN_IF_ERROR(small->Put("y", ""));
  ASSIGN_OR_RETURN(engine::Bucket * empty, tx.CreateBucket("empty"));
  (void)empty;
  return base::Ok();
}

// Keys of several pages among small ones, so that branch pages hold large keys too.
base::Status fillLargeKeys(engine::Tx& tx) {
  ASSIGN_OR_RETURN(engine::Bucket * b, tx.CreateBucket("large"));
  for (int i = 0; i < 40; ++i) RETURN_IF_ERROR(b->Put("key" + std::to_string(i), "small"));
  for (size_t size : {size_t{1100}, size_t{5000}, size_t{9000}}) {
    RETURN_IF_ERROR(b->Put("key2" + std::string(size - 4, 'L'), std::to_string(size)));
  }
  ASSIGN_OR_RETURN(engine::Bucket * nested, b->CreateBucket(std::string(3000, 'N')));
  return nested->Put(std::string(2000, 'n'), "nested");
}

using FillFn = base::Status (*)(engine::Tx&);

bool make(const std::string& path, uint32_t page_size, FillFn fill, bool drop_freelist) {
  std::remove(path.c_str());
  engine::DB::Options o;
  o.page_size = page_size;
  auto db = engine::DB::Open(path, o);
  if (!db) return false;
  if (fill != nullptr && !(*db)->Update(fill)) return false;
  if (!(*db)->Close()) return false;
  if (!drop_freelist) return true;
  // Rewrite both metas to say "no freelist", so opening must rebuild it.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  for (uint64_t i = 0; i < 2; ++i) {
    std::vector<uint8_t> page(engine::kMetaEnd);
    f.seekg(static_cast<std::streamoff>(i * page_size));
    f.read(reinterpret_cast<char*>(page.data()), static_cast<std::streamsize>(page.size()));
    auto meta = engine::DecodeMeta(page);
    if (!meta) return false;
    meta->freelist = engine::kNoFreelist;
    engine::EncodeMeta(*meta, page.data());
    f.seekp(static_cast<std::streamoff>(i * page_size));
    f.write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(page.size()));
  }
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: store_fuzz_seed DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bool ok =
      make(dir + "/empty", 1024, nullptr, false) && make(dir + "/filled", 1024, fill, false) &&
      make(dir + "/no_freelist", 1024, fill, true) && make(dir + "/filled_4k", 4096, fill, false) &&
      make(dir + "/large_keys", 1024, fillLargeKeys, false);
  if (!ok) std::fprintf(stderr, "store_fuzz_seed: could not write the seeds\n");
  return ok ? 0 : 1;
}
