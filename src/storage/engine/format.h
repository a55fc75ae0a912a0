// The byte layout of the store file: page header, meta record, branch and leaf elements, bucket
// values and the freelist page. Pure functions over byte buffers, little-endian throughout; every
// reader checks its offsets against the extent it was given, so damaged bytes give an error.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace engine {

using Pgid = uint64_t;

constexpr uint32_t kMagic = 0xED0CDAED;
constexpr uint32_t kFormatVersion = 2;
constexpr size_t kPageHeaderSize = 16;
constexpr size_t kElementSize = 16;
constexpr size_t kMetaOffset = 16;  // the meta record follows the page header
constexpr size_t kMetaEnd = 80;     // ... and ends with its checksum at 72..79
constexpr size_t kBucketHeaderSize = 16;
constexpr size_t kMaxElements = 65534;
constexpr size_t kMinPageSize = 1024;
constexpr size_t kMaxPageSize = size_t{1} << 24;
// Keys longer than a page lie on overflow pages, in leaves and in branches alike.
constexpr size_t kMaxKeySize = 32768;
// Keeps every element's size and offset, and a page's overflow count, well inside their
// 32-bit fields.
constexpr size_t kMaxValueSize = (size_t{1} << 31) - 2;

constexpr uint16_t kBranchPage = 0x01;
constexpr uint16_t kLeafPage = 0x02;
constexpr uint16_t kMetaPage = 0x04;
constexpr uint16_t kFreelistPage = 0x10;
constexpr uint32_t kBucketFlag = 0x01;  // leaf element flag: the value is a nested bucket
constexpr Pgid kNoFreelist = ~Pgid{0};
constexpr uint16_t kFreelistOverflowCount = 0xFFFF;

inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
static_assert(std::endian::native == std::endian::little, "the file format is little-endian");

// 64-bit FNV-1a.
uint64_t Fnv1a64(const uint8_t* data, size_t len);

struct PageHeader {
  Pgid id = 0;
  uint16_t flags = 0;
  uint16_t count = 0;
  uint32_t overflow = 0;
};
PageHeader ReadPageHeader(const uint8_t* page);
void WritePageHeader(uint8_t* page, const PageHeader& h);

struct Meta {
  uint32_t page_size = 0;
  uint32_t flags = 0;
  Pgid root = 0;
  uint64_t sequence = 0;
  Pgid freelist = kNoFreelist;
  Pgid pgid = 0;
  uint64_t txid = 0;
};
// Writes the page header (id txid % 2, flags meta) and the checksummed meta record into the first
// kMetaEnd bytes of `page`.
void EncodeMeta(const Meta& m, uint8_t* page);
// The meta record at offset 16 of `buf`, when magic, version and checksum are right.
std::optional<Meta> DecodeMeta(std::span<const uint8_t> buf);
// True when `buf` carries the meta magic at offset 16, whatever else is wrong with it.
bool HasMetaMagic(std::span<const uint8_t> buf);

struct LeafEntry {
  std::string_view key;
  std::string_view value;
  uint32_t flags = 0;
};

// A branch or leaf page image of known extent (a page with its overflow, or an inline bucket's
// page). Construct only through Make(), which checks that the element array fits.
// Keys in byte order, as std::string_view::compare orders them. When both keys have eight
// bytes, those are compared as one number first: most comparisons of a descent end there,
// without a call into the C library.
inline int CompareKeys(std::string_view a, std::string_view b) {
  if (a.size() >= 8 && b.size() >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  return a.compare(b);
}

class PageView {
 public:
  PageView() = default;
  static std::optional<PageView> Make(const uint8_t* data, size_t size);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint16_t flags() const { return Load16(data_ + 8); }
  bool is_leaf() const { return flags() == kLeafPage; }
  size_t count() const { return Load16(data_ + 10); }

  // False when the element's key or value leaves the page or the key is empty.
  bool Leaf(size_t i, LeafEntry* out) const {
    const size_t e = kPageHeaderSize + i * kElementSize;
    const uint8_t* el = data_ + e;
    const uint64_t pos = Load32(el + 4), ksize = Load32(el + 8), vsize = Load32(el + 12);
    if (ksize == 0 || e + pos + ksize + vsize > size_) return false;
    out->flags = Load32(el);
    out->key = std::string_view(reinterpret_cast<const char*>(el + pos), ksize);
    out->value = std::string_view(reinterpret_cast<const char*>(el + pos + ksize), vsize);
    return true;
  }
  bool Branch(size_t i, std::string_view* key, Pgid* child) const {
    const size_t e = kPageHeaderSize + i * kElementSize;
    const uint8_t* el = data_ + e;
    const uint64_t pos = Load32(el), ksize = Load32(el + 4);
    if (ksize == 0 || e + pos + ksize > size_) return false;
    *key = std::string_view(reinterpret_cast<const char*>(el + pos), ksize);
    *child = Load64(el + 8);
    return true;
  }
  // Starts loading the element lines a binary search of this page reads first: every line of
  // up to 64 elements, else those at each eighth. Loaded together, their cache misses overlap
  // instead of coming one probe after another. `n` is count(). Always inlined: GCC takes a
  // call that only prefetches for one without effect and drops it.
  [[gnu::always_inline]] void PrefetchElements(size_t n) const {
    const uint8_t* first = data_ + kPageHeaderSize;
    if (n <= 64) {
      const uint8_t* end = first + n * kElementSize;
      for (const uint8_t* line = first; line < end; line += 64) __builtin_prefetch(line);
    } else {
      for (size_t j = 1; j < 8; ++j) __builtin_prefetch(first + n * j / 8 * kElementSize);
    }
  }
  // The element's key only, for either page kind, with the same checks as Leaf and Branch.
  // Inline: binary searches call it for every probe.
  bool Key(size_t i, std::string_view* key) const {
    const size_t e = kPageHeaderSize + i * kElementSize;
    const uint8_t* el = data_ + e;
    const bool leaf = is_leaf();
    // Leaf elements hold flags, pos, ksize, vsize; branch elements pos, ksize, child.
    const uint64_t pos = Load32(el + (leaf ? 4 : 0)), ksize = Load32(el + (leaf ? 8 : 4));
    const uint64_t vsize = leaf ? Load32(el + 12) : 0;
    if (ksize == 0 || e + pos + ksize + vsize > size_) return false;
    *key = std::string_view(reinterpret_cast<const char*>(el + pos), ksize);
    return true;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Bytes a freelist page needs for `n` ids (header, optional length entry, ids).
size_t FreelistBytes(size_t n);
// Writes the header and the ascending `ids` into `page` (at least FreelistBytes bytes).
void EncodeFreelist(Pgid id, uint32_t overflow, std::span<const Pgid> ids, uint8_t* page);
// The ids of a freelist page of `size` bytes; an error when its count runs past the page.
base::Result<std::vector<Pgid>> DecodeFreelist(const uint8_t* page, size_t size);

// A bucket value: its root page (0 for inline) and sequence, then for inline buckets the page.
struct BucketHeader {
  Pgid root = 0;
  uint64_t sequence = 0;
};
std::optional<BucketHeader> DecodeBucketHeader(std::string_view value);
void EncodeBucketHeader(const BucketHeader& h, uint8_t* out);

}  // namespace engine
