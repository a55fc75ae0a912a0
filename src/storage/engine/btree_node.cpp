#include "storage/engine/btree_node.h"

#include <algorithm>

namespace engine {

bool Node::Read(const PageView& page) {
  leaf = page.is_leaf();
  const size_t n = page.count();
  inodes.resize(n);
  for (size_t i = 0; i < n; ++i) {
    Inode& in = inodes[i];
    if (leaf) {
      LeafEntry e;
      if (!page.Leaf(i, &e)) return false;
      in.flags = e.flags;
      in.SetKey(e.key);
      in.value = e.value;
    } else {
      std::string_view key;
      if (!page.Branch(i, &key, &in.pgid)) return false;
      in.SetKey(key);
    }
  }
  return true;
}

size_t Node::Size() const {
  size_t s = kPageHeaderSize;
  for (const Inode& in : inodes) s += ElementBytes(leaf, in);
  return s;
}

void Node::WriteRange(size_t begin, size_t end, Pgid id, uint32_t page_overflow,
                      uint8_t* out) const {
  const size_t n = end - begin;
  WritePageHeader(
      out, PageHeader{id, leaf ? kLeafPage : kBranchPage, static_cast<uint16_t>(n), page_overflow});
  size_t data = kPageHeaderSize + n * kElementSize;
  for (size_t i = 0; i < n; ++i) {
    const Inode& in = inodes[begin + i];
    uint8_t* el = out + kPageHeaderSize + i * kElementSize;
    // Counted from the element itself, not from the page start: with two leaf entries, the first
    // of 3 key and 5 value bytes, the positions are 2 * kElementSize and kElementSize + 8.
    const auto pos = static_cast<uint32_t>(data - (kPageHeaderSize + i * kElementSize));
    if (leaf) {
      Store32(el, in.flags);
      Store32(el + 4, pos);
      Store32(el + 8, static_cast<uint32_t>(in.key.size()));
      Store32(el + 12, static_cast<uint32_t>(in.value.size()));
    } else {
      Store32(el, pos);
      Store32(el + 4, static_cast<uint32_t>(in.key.size()));
      Store64(el + 8, in.pgid);
    }
    std::memcpy(out + data, in.key.data(), in.key.size());
    data += in.key.size();
    if (leaf && !in.value.empty()) {
      std::memcpy(out + data, in.value.data(), in.value.size());
      data += in.value.size();
    }
  }
}

size_t Node::LowerBound(std::string_view key) const {
  const KeyHead head(key);
  auto it = std::lower_bound(inodes.begin(), inodes.end(), key, [&](const Inode& in, std::string_view k) {
    return CompareInodeKey(in, k, head) < 0;
  });
  return static_cast<size_t>(it - inodes.begin());
}

void Node::Put(std::string_view old_key, std::string_view new_key, std::string_view value,
               Pgid child, uint32_t flags) {
  const size_t i = LowerBound(old_key);
  if (i < inodes.size() && inodes[i].key == old_key) {
    Inode& in = inodes[i];
    in.flags = flags;
    in.pgid = child;
    in.SetKey(new_key);
    in.value = value;
    return;
  }
  if (i < inodes.size()) appended_only = false;
  inodes.insert(inodes.begin() + static_cast<std::ptrdiff_t>(i),
                Inode{flags, child, new_key, value});
}

void Node::PutAt(size_t i, std::string_view key, std::string_view value, uint32_t flags) {
  const Inode in(flags, 0, key, value);
  if (i < inodes.size() && CompareInodeKey(inodes[i], key, in.head) == 0) {
    inodes[i].value = value;
    inodes[i].flags = flags;
    return;
  }
  if (i < inodes.size()) appended_only = false;
  inodes.insert(inodes.begin() + static_cast<std::ptrdiff_t>(i), in);
}

void Node::Del(std::string_view key) {
  const size_t i = LowerBound(key);
  // A missing key changes nothing, so `unbalanced` stays as it was.
  if (i == inodes.size() || inodes[i].key != key) return;
  inodes.erase(inodes.begin() + i);
  unbalanced = true;
}

// Drops only the pointer; the inode that refers to the child stays.
void Node::RemoveChild(Node* child) {
  children.erase(std::remove(children.begin(), children.end(), child), children.end());
}

}  // namespace engine
