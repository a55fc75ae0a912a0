// The store file's bytes, read back with the test's own little-endian decoding: page headers,
// the two alternating metas, the freelist page in both count forms, inline and standalone
// nested buckets, the ordering rules of branch and leaf pages, and keys larger than a page.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "storage/engine/btree_node.h"
#include "storage/engine/db.h"
#include "test_util.h"

namespace engine {
namespace {

using engine_test::Fnv;
using engine_test::Le;
using engine_test::ReadFileBytes;
using engine_test::TempDir;

std::unique_ptr<DB> openOrDie(const std::string& path, uint32_t page_size = 0) {
  DB::Options o;
  o.page_size = page_size;
  auto db = DB::Open(path, o);
  EXPECT_TRUE(db) << db.error().Text();
  return db ? std::move(*db) : nullptr;
}

// The raw file: pages, metas and elements at their fixed offsets.
struct Raw {
  std::vector<uint8_t> b;
  uint64_t p;
  Raw(const std::string& path, uint64_t page_size) : b(ReadFileBytes(path)), p(page_size) {}

  uint64_t Meta(int page, size_t off, size_t width) const { return Le(b, page * p + off, width); }
  bool MetaValid(int page) const {
    return Meta(page, 16, 4) == 0xED0CDAED && Meta(page, 20, 4) == 2 &&
           Meta(page, 72, 8) == Fnv(b.data() + page * p + 16, 56);
  }
  int Current() const {
    if (!MetaValid(1)) return 0;
    if (!MetaValid(0)) return 1;
    return Meta(0, 64, 8) > Meta(1, 64, 8) ? 0 : 1;
  }
  uint64_t Root() const { return Meta(Current(), 32, 8); }
  uint64_t Freelist() const { return Meta(Current(), 48, 8); }

  // A page (or inline page image) starting at byte `at`.
  struct Elem {
    uint32_t flags;
    std::string key;
    uint64_t value_at;  // leaf: byte offset of the value
    uint64_t vsize;
    uint64_t child;  // branch
  };
  uint16_t Flags(uint64_t at) const { return static_cast<uint16_t>(Le(b, at + 8, 2)); }
  uint16_t Count(uint64_t at) const { return static_cast<uint16_t>(Le(b, at + 10, 2)); }
  Elem At(uint64_t at, size_t i) const {
    const uint64_t e = at + 16 + 16 * i;
    Elem el{};
    if (Flags(at) == 0x02) {
      el.flags = static_cast<uint32_t>(Le(b, e, 4));
      const uint64_t pos = Le(b, e + 4, 4), ks = Le(b, e + 8, 4);
      el.vsize = Le(b, e + 12, 4);
      el.key.assign(b.begin() + static_cast<long>(e + pos),
                    b.begin() + static_cast<long>(e + pos + ks));
      el.value_at = e + pos + ks;
    } else {
      const uint64_t pos = Le(b, e, 4), ks = Le(b, e + 4, 4);
      el.child = Le(b, e + 8, 8);
      el.key.assign(b.begin() + static_cast<long>(e + pos),
                    b.begin() + static_cast<long>(e + pos + ks));
    }
    return el;
  }
  // The leaf element keyed `key` in the tree rooted at page `root`.
  std::optional<Elem> Find(uint64_t root, const std::string& key) const {
    uint64_t at = root * p;
    for (int depth = 0; depth < 64; ++depth) {
      const size_t n = Count(at);
      if (Flags(at) == 0x02) {
        for (size_t i = 0; i < n; ++i) {
          if (At(at, i).key == key) return At(at, i);
        }
        return std::nullopt;
      }
      size_t pick = 0;
      for (size_t i = 0; i < n; ++i) {
        if (At(at, i).key <= key) pick = i;
      }
      at = At(at, pick).child * p;
    }
    return std::nullopt;
  }
};

TEST(FormatTest, NewFileIsFourPages) {
  TempDir dir;
  const std::string path = dir.File("new.db");
  ASSERT_TRUE(openOrDie(path)->Close());
  const uint64_t p = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  Raw raw(path, p);
  ASSERT_EQ(raw.b.size(), 4 * p);
  for (int m = 0; m < 2; ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(raw.Meta(m, 0, 8), uint64_t(m));  // page id
    EXPECT_EQ(raw.Meta(m, 8, 2), 0x04u);        // meta flags
    EXPECT_TRUE(raw.MetaValid(m));
    EXPECT_EQ(raw.Meta(m, 24, 4), p);            // page size
    EXPECT_EQ(raw.Meta(m, 28, 4), 0u);           // flags
    EXPECT_EQ(raw.Meta(m, 32, 8), 3u);           // root
    EXPECT_EQ(raw.Meta(m, 40, 8), 0u);           // sequence
    EXPECT_EQ(raw.Meta(m, 48, 8), 2u);           // freelist
    EXPECT_EQ(raw.Meta(m, 56, 8), 4u);           // pgid
    EXPECT_EQ(raw.Meta(m, 64, 8), uint64_t(m));  // txid
  }
  EXPECT_EQ(Le(raw.b, 2 * p, 8), 2u);
  EXPECT_EQ(raw.Flags(2 * p), 0x10u);
  EXPECT_EQ(raw.Count(2 * p), 0u);
  EXPECT_EQ(Le(raw.b, 3 * p, 8), 3u);
  EXPECT_EQ(raw.Flags(3 * p), 0x02u);
  EXPECT_EQ(raw.Count(3 * p), 0u);
  EXPECT_EQ(openOrDie(path)->GetStats().txid, 1u);
}

TEST(FormatTest, MetasAlternate) {
  TempDir dir;
  const std::string path = dir.File("alt.db");
  auto db = openOrDie(path);
  const uint64_t p = db->PageSize();
  for (uint64_t txid = 2; txid <= 5; ++txid) {
    ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
      return b->Put(std::to_string(txid), "x");
    }));
    Raw raw(path, p);
    const int now = static_cast<int>(txid % 2), other = 1 - now;
    EXPECT_TRUE(raw.MetaValid(now) && raw.MetaValid(other));
    EXPECT_EQ(raw.Meta(now, 64, 8), txid);
    EXPECT_EQ(raw.Meta(now, 0, 8), uint64_t(now));
    EXPECT_EQ(raw.Meta(other, 64, 8), txid - 1);
    EXPECT_LT(raw.Root(), raw.Meta(now, 56, 8));
    EXPECT_LT(raw.Freelist(), raw.Meta(now, 56, 8));
  }
}

TEST(FormatTest, ZeroedPageZeroOpensFromPageOne) {
  for (uint32_t p : {1024u, 4096u, 65536u}) {
    SCOPED_TRACE(p);
    TempDir dir;
    const std::string path = dir.File("z.db");
    {
      auto db = openOrDie(path, p);
      for (int i = 0; i < 2; ++i) {  // txid 2 lands in page 0, txid 3 in page 1
        ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Status {
          ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
          return b->Put("k" + std::to_string(i), "v");
        }));
      }
    }
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    std::fill(bytes.begin(), bytes.begin() + p, 0);
    engine_test::WriteFileBytes(path, bytes);
    auto db = openOrDie(path);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->PageSize(), p);
    EXPECT_EQ(db->GetStats().txid, 3u);
    ASSERT_TRUE(db->View([](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("b"));
      EXPECT_NE(b, nullptr);
      if (b == nullptr) return base::Ok();
      ASSIGN_OR_RETURN(auto v, b->Get("k1"));
      EXPECT_TRUE(v.has_value());
      return tx.Check();
    }));
  }
}

TEST(FormatTest, FreelistCountForms) {
  // The encoder at the boundary: 65534 ids fit the count field, 65535 need the long form.
  for (size_t n : {size_t{0}, size_t{3}, size_t{65534}, size_t{65535}, size_t{70000}}) {
    SCOPED_TRACE(n);
    std::vector<Pgid> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = 10 + 2 * i;
    std::vector<uint8_t> page(FreelistBytes(n));
    EncodeFreelist(7, 0, ids, page.data());
    const bool long_form = n >= 65535;
    EXPECT_EQ(page.size(), 16 + 8 * (n + (long_form ? 1 : 0)));
    EXPECT_EQ(Le(page, 0, 8), 7u);
    EXPECT_EQ(Le(page, 8, 2), 0x10u);
    EXPECT_EQ(Le(page, 10, 2), long_form ? 0xFFFFu : n);
    const size_t first = long_form ? 24 : 16;
    if (long_form) {
      EXPECT_EQ(Le(page, 16, 8), n);
    }
    if (n > 0) {
      EXPECT_EQ(Le(page, first, 8), 10u);
      EXPECT_EQ(Le(page, first + 8 * (n - 1), 8), 10 + 2 * (n - 1));
    }
    auto back = DecodeFreelist(page.data(), page.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ids);
  }
}

// Frees a value of `pages` pages in a store of 1 KiB pages; returns the free count afterwards.
size_t freeBigValue(const std::string& path, size_t pages) {
  auto db = openOrDie(path, 1024);
  const std::string value(pages * 1024 - 64, 'x');
  EXPECT_TRUE(db->Update([&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    return b->Put("k", value);
  }));
  EXPECT_TRUE(db->Update([&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("b"));
    return b->Delete("k");
  }));
  return db->GetStats().free_pages;
}

TEST(FormatTest, LargeFreelistOnDisk) {
  TempDir dir;
  for (size_t want : {size_t{65534}, size_t{65535}}) {
    SCOPED_TRACE(want);
    // Besides the value's own pages a few more are freed (old root, leaf, freelist); aim the
    // value's size so the total lands exactly on `want`.
    std::string path;
    size_t pages = want, got = 0;
    for (int attempt = 0; attempt < 4 && got != want; ++attempt) {
      path = dir.File("big" + std::to_string(want) + "_" + std::to_string(attempt) + ".db");
      got = freeBigValue(path, pages);
      pages = pages + want - got;
    }
    ASSERT_EQ(got, want);
    Raw raw(path, 1024);
    const uint64_t at = raw.Freelist() * 1024;
    EXPECT_EQ(raw.Flags(at), 0x10u);
    if (want == 65534) {
      EXPECT_EQ(raw.Count(at), 65534u);
    } else {
      EXPECT_EQ(raw.Count(at), 0xFFFFu);
      EXPECT_EQ(Le(raw.b, at + 16, 8), 65535u);
    }
    auto db = openOrDie(path);
    EXPECT_EQ(db->GetStats().free_pages, want);
    ASSERT_TRUE(db->View([](Tx& tx) { return tx.Check(); }));
  }
}

// One key "k" with a value of `len` bytes in bucket "b", optionally with a nested bucket.
struct InlineCase {
  const char* name;
  size_t len;
  bool nested;
  bool want_inline;
};

TEST(FormatTest, InlineBucketsByQuarterPageRule) {
  // Inline value: 16 (bucket header) + 16 (page header) + 16 (element) + 1 (key) + len.
  const std::vector<InlineCase> cases = {
      {"small", 10, false, true},
      {"exactly a quarter page", 1024 - 49, false, true},
      {"one byte more", 1024 - 48, false, false},
      {"small with nested bucket", 10, true, false},
  };
  for (const InlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("i.db");
    auto db = openOrDie(path, 4096);
    auto fill = [&](size_t len) {
      return db->Update([&](Tx& tx) -> base::Status {
        ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
        if (c.nested) RETURN_IF_ERROR(b->CreateBucketIfNotExists("n"));
        return b->Put("k", std::string(len, 'v'));
      });
    };
    // Grown from nothing, then shrunk back after having been large: both follow the rule.
    for (size_t len : {c.len, size_t{3000}, c.len}) {
      ASSERT_TRUE(fill(len));
      const bool want = len == c.len ? c.want_inline : false;
      Raw raw(path, 4096);
      auto el = raw.Find(raw.Root(), "b");
      ASSERT_TRUE(el.has_value());
      EXPECT_EQ(el->flags, 1u);
      const uint64_t root = Le(raw.b, el->value_at, 8);
      if (want) {
        EXPECT_EQ(root, 0u);
        EXPECT_LE(el->vsize, 1024u);
        EXPECT_EQ(raw.Flags(el->value_at + 16), 0x02u);
        EXPECT_EQ(Le(raw.b, el->value_at + 16, 8), 0u);
      } else {
        EXPECT_NE(root, 0u);
        EXPECT_EQ(el->vsize, 16u);
        auto k = raw.Find(root, "k");
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(k->vsize, len);
      }
    }
  }
}

// Walks a tree in the raw file; checks ascending keys per page and branch key == child's first.
void checkTree(const Raw& raw, uint64_t at, const std::string* first, size_t* keys,
               size_t* branches, int depth) {
  ASSERT_LT(depth, 64);
  const size_t n = raw.Count(at);
  ASSERT_GT(n, 0u);
  std::string prev;
  for (size_t i = 0; i < n; ++i) {
    const Raw::Elem e = raw.At(at, i);
    ASSERT_FALSE(e.key.empty());
    if (i > 0) {
      ASSERT_LT(prev, e.key) << "page at byte " << at;
    }
    if (i == 0 && first != nullptr) {
      ASSERT_EQ(e.key, *first) << "branch key differs from child's first key";
    }
    prev = e.key;
    if (raw.Flags(at) == 0x01) {
      if (i == 0) ++*branches;
      checkTree(raw, e.child * raw.p, &e.key, keys, branches, depth + 1);
    } else if (e.flags & 1) {
      const uint64_t root = Le(raw.b, e.value_at, 8);
      if (root != 0) {
        checkTree(raw, root * raw.p, nullptr, keys, branches, depth + 1);
      } else if (raw.Count(e.value_at + 16) > 0) {
        checkTree(raw, e.value_at + 16, nullptr, keys, branches, depth + 1);
      }
    } else {
      ++*keys;
    }
  }
}

TEST(FormatTest, PagesKeepKeysAscending) {
  TempDir dir;
  const std::string path = dir.File("t.db");
  auto db = openOrDie(path, 1024);
  std::mt19937 rng(7);
  size_t want_keys = 0;
  std::map<std::string, int> seen;
  for (int round = 0; round < 6; ++round) {
    ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Status {
      for (const char* name : {"alpha", "beta", "gamma"}) {
        ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists(name));
        ASSIGN_OR_RETURN(Bucket * nested, b->CreateBucketIfNotExists("nested"));
        for (int i = 0; i < 300; ++i) {
          const std::string key =
              std::string(name) + "/" + std::to_string(rng() % 5000) + std::string(rng() % 40, 'k');
          Bucket* target = (rng() % 3 == 0) ? nested : b;
          if (seen[std::string(target == nested ? "n" : "b") + key]++ == 0) ++want_keys;
          RETURN_IF_ERROR(target->Put(key, std::string(rng() % 200, 'v')));
        }
      }
      return base::Ok();
    }));
  }
  Raw raw(path, 1024);
  size_t keys = 0, branches = 0;
  checkTree(raw, raw.Root() * 1024, nullptr, &keys, &branches, 0);
  EXPECT_EQ(keys, want_keys);
  EXPECT_GT(branches, 3u) << "expected multi-level trees";
}

// Keys sort in unsigned byte order, a prefix before the longer key. The comparison that reads
// eight bytes at once, and the one of a write transaction's node entries that looks at a copy of
// the first sixteen first, must agree with the byte-wise one on every pair: high bytes, zero
// bytes, shared prefixes, keys shorter and longer than eight and sixteen bytes.
TEST(FormatTest, KeysCompareInByteOrder) {
  const std::string alphabet(
      "\x00\x01\x7f\x80\xfe\xff"
      "ab",
      8);
  std::mt19937 rng(11);
  auto random_key = [&] {
    std::string k(rng() % 21, '\0');
    for (char& c : k) c = alphabet[rng() % alphabet.size()];
    return k;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string a = random_key();
    const std::string b =
        rng() % 3 == 0 ? a.substr(0, rng() % (a.size() + 1)) + random_key() : random_key();
    const int want = a.compare(b);
    for (const int got : {CompareKeys(a, b), CompareInodeKey(Inode(0, 0, a, {}), b, KeyHead(b))}) {
      ASSERT_EQ(got < 0, want < 0) << testing::PrintToString(a) << " vs "
                                   << testing::PrintToString(b);
      ASSERT_EQ(got == 0, want == 0)
          << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
    }
  }
}

// The largest key held by a leaf page and by a branch page that span overflow pages, in the
// tree rooted at byte `at`.
struct OverflowSeen {
  size_t leaf_key = 0, branch_key = 0;
};
void findOverflowKeys(const Raw& raw, uint64_t at, OverflowSeen* seen, int depth) {
  ASSERT_LT(depth, 64);
  const bool overflowing = Le(raw.b, at + 12, 4) > 0;
  for (size_t i = 0; i < raw.Count(at); ++i) {
    const Raw::Elem e = raw.At(at, i);
    if (raw.Flags(at) == 0x01) {
      if (overflowing) seen->branch_key = std::max(seen->branch_key, e.key.size());
      findOverflowKeys(raw, e.child * raw.p, seen, depth + 1);
    } else if (overflowing) {
      seen->leaf_key = std::max(seen->leaf_key, e.key.size());
    }
  }
}

// Keys larger than a page lie in leaf and branch pages that span overflow pages, laid out like
// any other page: the raw decoding finds every key and its value.
TEST(FormatTest, LargeKeysOnOverflowPages) {
  TempDir dir;
  const std::string path = dir.File("t.db");
  auto db = openOrDie(path, 1024);
  std::vector<std::string> large;
  for (char c : {'c', 'k', 's'}) large.push_back(std::string(1, c) + std::string(4999, c));
  ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    for (int i = 0; i < 60; ++i) {
      RETURN_IF_ERROR(
          b->Put(std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i), "small"));
    }
    for (const std::string& k : large) RETURN_IF_ERROR(b->Put(k, "large"));
    return base::Ok();
  }));
  ASSERT_TRUE(db->Close());
  Raw raw(path, 1024);
  auto bucket = raw.Find(raw.Root(), "b");
  ASSERT_TRUE(bucket.has_value());
  const uint64_t root = Le(raw.b, bucket->value_at, 8);
  ASSERT_NE(root, 0u);
  size_t keys = 0, branches = 0;
  checkTree(raw, root * 1024, nullptr, &keys, &branches, 0);
  EXPECT_EQ(keys, 63u);
  OverflowSeen seen;
  findOverflowKeys(raw, root * 1024, &seen, 0);
  EXPECT_EQ(seen.leaf_key, 5000u);
  EXPECT_EQ(seen.branch_key, 5000u);
  for (const std::string& k : large) {
    auto e = raw.Find(root, k);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(std::string(raw.b.begin() + static_cast<long>(e->value_at),
                          raw.b.begin() + static_cast<long>(e->value_at + e->vsize)),
              "large");
  }
}

}  // namespace
}  // namespace engine
