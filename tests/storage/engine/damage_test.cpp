// Damaged and foreign files: opening or walking them gives ErrInvalid or ErrCorrupt, never a
// crash or a hang; a file without a stored freelist gets one rebuilt on open.
#include <gtest/gtest.h>

#include <functional>

#include "model.h"
#include "storage/engine/db.h"
#include "test_util.h"

namespace engine {
namespace {

using engine_test::ReadFileBytes;
using engine_test::TempDir;
using engine_test::WriteFileBytes;

// Pages this small make the 400 keys of "a", at 16 + 7 + 5 bytes each, need over ten leaves and so
// a branch page above them.
constexpr uint32_t kP = 1024;

// A store with a multi-level bucket "a", an inline bucket "b" and an overflow value in "c".
std::vector<uint8_t> baseFile(const std::string& path) {
  DB::Options o;
  o.page_size = kP;
  auto db = DB::Open(path, o);
  EXPECT_TRUE(db);
  EXPECT_TRUE((*db)->Update([](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * a, tx.CreateBucket("a"));
    for (int i = 0; i < 400; ++i)
      RETURN_IF_ERROR(a->Put("key" + std::to_string(1000 + i), "value"));
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    RETURN_IF_ERROR(b->Put("x", "1"));
    ASSIGN_OR_RETURN(Bucket * c, tx.CreateBucket("c"));
    // Header, element, key and value take 16 + 16 + 3 + 5000 = 5035 bytes, so this leaf spans five
    // pages of 1024.
    return c->Put("big", std::string(5000, 'z'));
  }));
  // Releases the file lock, so that a caller can rewrite and open the same path again.
  EXPECT_TRUE((*db)->Close());
  return ReadFileBytes(path);
}

// Picks the meta with the higher txid. Neither decode result is checked, so both metas must still
// be intact: a damage function has to call this before it harms them.
Meta currentMeta(const std::vector<uint8_t>& f) {
  auto m0 = DecodeMeta(std::span(f.data(), kMetaEnd));
  auto m1 = DecodeMeta(std::span(f.data() + kP, kMetaEnd));
  return m0->txid > m1->txid ? *m0 : *m1;
}

// The root page of top-level bucket `name`.
Pgid bucketRoot(const std::vector<uint8_t>& f, const std::string& name) {
  // Only the root page is searched, and as a leaf, which holds because three bucket entries fit in
  // one page. An inline bucket such as "b" has root 0 in its header, so only "a" and "c" give a
  // usable page here.
  const Pgid root = currentMeta(f).root;
  auto page = PageView::Make(f.data() + root * kP, kP);
  for (size_t i = 0; page && i < page->count(); ++i) {
    LeafEntry e;
    if (page->Leaf(i, &e) && e.key == name) return DecodeBucketHeader(e.value)->root;
  }
  ADD_FAILURE() << "no bucket " << name;
  return 0;
}

// Applies the change to both metas, so the store can't fall back to an unchanged one. Encoding
// them again keeps their checksums valid, which lets the changed field itself be tested and not
// the checksum.
void rewriteMetas(std::vector<uint8_t>& f, const std::function<void(Meta&)>& change) {
  for (uint64_t i = 0; i < 2; ++i) {
    auto m = DecodeMeta(std::span(f.data() + i * kP, kMetaEnd));
    change(*m);
    EncodeMeta(*m, f.data() + i * kP);
  }
}

// One way to harm a good file, and the stage at which the store has to notice it.
struct DamageCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  bool open_fails;  // else: open works and walking everything fails
  const base::Error* want;
};

TEST(DamageTest, FailsCleanly) {
  // The offsets follow the page layout: id at 0, flags at 8, count at 10, overflow at 12, elements
  // of 16 bytes from 16. A leaf element has its key size at 8 and its value size at 12; a branch
  // element has its child at 8. Thus root + 16 + 12 is the value size of the first bucket, and 4
  // there is less than the 16 bytes of a bucket header.
  const std::vector<DamageCase> cases = {
      {"garbage", [](auto& f) { f.assign(8192, 0xAB); }, true, &ErrInvalid},
      {"text",
       [](auto& f) {
         f.assign({'h', 'i', '\n'});
       },
       true, &ErrInvalid},
      {"both meta checksums", [](auto& f) { f[40]++, f[kP + 40]++; }, true, &ErrCorrupt},
      {"truncated", [](auto& f) { f.resize(3 * kP); }, true, &ErrCorrupt},
      {"meta root beyond pgid",
       [](auto& f) { rewriteMetas(f, [](Meta& m) { m.root = m.pgid + 5; }); }, true, &ErrCorrupt},
      {"freelist count beyond page",
       [](auto& f) {
         const uint64_t at = currentMeta(f).freelist * kP;
         // A count of 0xFFFF selects the long form, where the real count is the 8 bytes at 16. The
         // 2^40 ids claimed there would need 2^43 bytes.
         Store16(f.data() + at + 10, 0xFFFF);
         Store64(f.data() + at + 16, uint64_t{1} << 40);
       },
       true, &ErrCorrupt},
      {"freelist page wrong id",
       [](auto& f) { Store64(f.data() + currentMeta(f).freelist * kP, 99); }, true, &ErrCorrupt},
      {"root page wrong id", [](auto& f) { Store64(f.data() + currentMeta(f).root * kP, 1); },
       false, &ErrCorrupt},
      {"unknown page flags", [](auto& f) { Store16(f.data() + bucketRoot(f, "c") * kP + 8, 0x20); },
       false, &ErrCorrupt},
      {"branch points at itself",
       [](auto& f) {
         const Pgid a = bucketRoot(f, "a");
         ASSERT_EQ(Load16(f.data() + a * kP + 8), kBranchPage);
         // Child of the first element, now the page's own id: a walk without a guard would descend
         // forever.
         Store64(f.data() + a * kP + 16 + 8, a);
       },
       false, &ErrCorrupt},
      {"branch names one leaf twice",
       [](auto& f) {
         uint8_t* a = f.data() + bucketRoot(f, "a") * kP;
         ASSERT_EQ(Load16(a + 8), kBranchPage);
         // Copies the child at byte 24 into the second element's at byte 40, so two keys lead to
         // one page.
         Store64(a + 16 + 16 + 8, Load64(a + 16 + 8));
       },
       false, &ErrCorrupt},
      {"child beyond the file",
       [](auto& f) { Store64(f.data() + bucketRoot(f, "a") * kP + 16 + 8, 1u << 30); }, false,
       &ErrCorrupt},
      {"overflow beyond the file",
       [](auto& f) { Store32(f.data() + bucketRoot(f, "c") * kP + 12, 1u << 30); }, false,
       &ErrCorrupt},
      {"key beyond its page",
       [](auto& f) { Store32(f.data() + currentMeta(f).root * kP + 16 + 8, 1u << 20); }, false,
       &ErrCorrupt},
      {"empty key", [](auto& f) { Store32(f.data() + currentMeta(f).root * kP + 16 + 8, 0); },
       false, &ErrCorrupt},
      {"short bucket value",
       [](auto& f) { Store32(f.data() + currentMeta(f).root * kP + 16 + 12, 4); }, false,
       &ErrCorrupt},
  };
  TempDir dir;
  const std::vector<uint8_t> base = baseFile(dir.File("base.db"));
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so damage doesn't add up.
    std::vector<uint8_t> f = base;
    c.damage(f);
    const std::string path = dir.File("damaged.db");
    WriteFileBytes(path, f);
    // No page size is given: the store has to take 1024 from the file.
    auto db = DB::Open(path, DB::Options{});
    if (c.open_fails) {
      ASSERT_FALSE(db);
      EXPECT_TRUE(base::Is(db.error(), *c.want)) << db.error().Text();
      continue;
    }
    ASSERT_TRUE(db) << db.error().Text();
    base::Status st = (*db)->View([](Tx& tx) -> base::Status {
      // The dump itself is of no interest; the macro passes on the error that stops it.
      ASSIGN_OR_RETURN(engine_test::Tree t, engine_test::Dump(tx));
      return base::Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), *c.want)) << st.error().Text();
    // Only failure is required here, since the check may meet the damage by another route and
    // report another error.
    base::Status check = (*db)->View([](Tx& tx) { return tx.Check(); });
    EXPECT_FALSE(check);
  }
}

TEST(DamageTest, MissingFreelistIsRebuilt) {
  TempDir dir;
  const std::string path = dir.File("nofree.db");
  std::vector<uint8_t> f = baseFile(path);
  const Meta before = currentMeta(f);
  // Both metas lose their list, so whichever one is chosen on open has none.
  rewriteMetas(f, [](Meta& m) { m.freelist = kNoFreelist; });
  WriteFileBytes(path, f);
  auto db = DB::Open(path, DB::Options{});
  ASSERT_TRUE(db) << db.error().Text();
  // One empty write transaction stored the rebuilt list.
  EXPECT_EQ((*db)->GetStats().txid, before.txid + 1);
  EXPECT_GT((*db)->GetStats().free_pages, 0u);
  ASSERT_TRUE((*db)->View([](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine_test::Tree t, engine_test::Dump(tx));
    EXPECT_EQ(t.buckets["a"].values.size(), 400u);
    EXPECT_EQ(t.buckets["c"].values["big"].size(), 5000u);
    return tx.Check();  // no page both used and free, none leaked
  }));
  ASSERT_TRUE((*db)->Close());
  // Txid 3 goes to page 1, while page 0 still says there is no freelist; picking the higher txid
  // is what makes the next check meaningful.
  const Meta after = currentMeta(ReadFileBytes(path));
  EXPECT_NE(after.freelist, kNoFreelist);
  // The rebuild commits no data change, so the tree keeps its root page.
  EXPECT_EQ(after.root, before.root);
}

}  // namespace
}  // namespace engine
