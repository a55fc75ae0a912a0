/*
 * Turns page headers, metas, freelists and bucket headers into bytes and back. Each encoder and
 * its decoder share fixed offsets, so a change to one needs the same change in the other. The
 * decoders that return an optional or a Result check lengths before reading; the plain header
 * functions leave that to their callers.
 */
#include "storage/engine/format.h"

#include "storage/engine/errors.h"

namespace engine {

// The multiplication wraps modulo 2^64, and each byte is mixed in before it. Stored checksums
// depend on this order and on both constants, so changing any of them makes existing metas fail to
// decode.
uint64_t Fnv1a64(const uint8_t* data, size_t len) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < len; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

PageHeader ReadPageHeader(const uint8_t* page) {
  return PageHeader{Load64(page), Load16(page + 8), Load16(page + 10), Load32(page + 12)};
}

void WritePageHeader(uint8_t* page, const PageHeader& h) {
  Store64(page, h.id);
  Store16(page + 8, h.flags);
  Store16(page + 10, h.count);
  Store32(page + 12, h.overflow);
}

void EncodeMeta(const Meta& m, uint8_t* page) {
  WritePageHeader(page, PageHeader{m.txid % 2, kMetaPage, 0, 0});
  uint8_t* r = page + kMetaOffset;
  Store32(r + 0, kMagic);
  Store32(r + 4, kFormatVersion);
  Store32(r + 8, m.page_size);
  Store32(r + 12, m.flags);
  Store64(r + 16, m.root);
  Store64(r + 24, m.sequence);
  Store64(r + 32, m.freelist);
  Store64(r + 40, m.pgid);
  Store64(r + 48, m.txid);
  // Must come last, as it hashes the 56 bytes stored just above; a field written afterwards would
  // make DecodeMeta reject the record.
  Store64(r + 56, Fnv1a64(r, 56));
}

bool HasMetaMagic(std::span<const uint8_t> buf) {
  return buf.size() >= kMetaEnd && Load32(buf.data() + kMetaOffset) == kMagic;
}

std::optional<Meta> DecodeMeta(std::span<const uint8_t> buf) {
  if (!HasMetaMagic(buf)) return std::nullopt;
  const uint8_t* r = buf.data() + kMetaOffset;
  if (Load32(r + 4) != kFormatVersion || Load64(r + 56) != Fnv1a64(r, 56)) return std::nullopt;
  Meta m;
  m.page_size = Load32(r + 8);
  m.flags = Load32(r + 12);
  m.root = Load64(r + 16);
  m.sequence = Load64(r + 24);
  m.freelist = Load64(r + 32);
  m.pgid = Load64(r + 40);
  m.txid = Load64(r + 48);
  return m;
}

std::optional<PageView> PageView::Make(const uint8_t* data, size_t size) {
  if (size < kPageHeaderSize) return std::nullopt;
  const uint16_t flags = Load16(data + 8);
  if (flags != kLeafPage && flags != kBranchPage) return std::nullopt;
  // Only the element array is checked here: a 4096-byte page has room for (4096 - 16) / 16 = 255
  // elements. Key and value bounds are checked when an element is read.
  if (kPageHeaderSize + size_t{Load16(data + 10)} * kElementSize > size) return std::nullopt;
  PageView v;
  v.data_ = data;
  v.size_ = size;
  return v;
}

size_t FreelistBytes(size_t n) {
  return kPageHeaderSize + 8 * (n + (n >= kFreelistOverflowCount ? 1 : 0));
}

void EncodeFreelist(Pgid id, uint32_t overflow, std::span<const Pgid> ids, uint8_t* page) {
  // The 16-bit count uses 0xFFFF as a marker, so a list of exactly 65535 ids already needs the
  // separate length entry. FreelistBytes uses the same threshold: 65534 ids take 524288 bytes,
  // 65535 take 524304.
  const bool long_form = ids.size() >= kFreelistOverflowCount;
  WritePageHeader(
      page,
      PageHeader{id, kFreelistPage,
                 static_cast<uint16_t>(long_form ? kFreelistOverflowCount : ids.size()), overflow});
  uint8_t* out = page + kPageHeaderSize;
  if (long_form) {
    Store64(out, ids.size());
    out += 8;
  }
  for (Pgid p : ids) {
    Store64(out, p);
    out += 8;
  }
}

base::Result<std::vector<Pgid>> DecodeFreelist(const uint8_t* page, size_t size) {
  uint64_t n = Load16(page + 10);
  size_t off = kPageHeaderSize;
  if (n == kFreelistOverflowCount) {
    if (off + 8 > size) return Corrupt("freelist length beyond its page");
    n = Load64(page + off);
    off += 8;
  }
  // Dividing the space left, rather than multiplying n by 8, keeps a huge damaged length from
  // overflowing past the check, and it runs before the vector is allocated.
  if (n > (size - off) / 8) return Corrupt("freelist count beyond its page");
  std::vector<Pgid> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = Load64(page + off + 8 * i);
  return ids;
}

std::optional<BucketHeader> DecodeBucketHeader(std::string_view value) {
  if (value.size() < kBucketHeaderSize) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(value.data());
  return BucketHeader{Load64(p), Load64(p + 8)};
}

void EncodeBucketHeader(const BucketHeader& h, uint8_t* out) {
  Store64(out, h.root);
  Store64(out + 8, h.sequence);
}

}  // namespace engine
