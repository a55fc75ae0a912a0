// HandlerSlots: a few blocks inside a connection's own memory for the state of its asynchronous
// operations (a timer wait, a read, the write of an answer), handed to them through
// SlotAllocator. A connection re-arms these for every request; taken from the C heap, each
// would land wherever the heap has a free block, and the few hundred a server holds between
// requests would end up scattered over the pages its answers used, none of which could then be
// given back. A block too large for a slot, or wanted while every slot is taken, comes from the
// heap as before.
// Thread-safety: Allocate and Free may be called from any thread at once. An operation's memory
// is freed by whichever thread completes it, which need not be the connection's strand.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace net {

class HandlerSlots {
 public:
  // A timer wait or a read takes one slot, the write of an answer five (three for the send,
  // two for the message's serializer), and a session has at most seven taken at once.
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kSlotBytes = 256;

  HandlerSlots() = default;
  HandlerSlots(const HandlerSlots&) = delete;
  HandlerSlots& operator=(const HandlerSlots&) = delete;

  // A block of `bytes` aligned to `align`: as many adjacent free slots as it needs, the lowest
  // (so that the last slots are seldom touched), or else from the heap.
  void* Allocate(std::size_t bytes, std::size_t align) {
    const std::size_t n = slotsFor(bytes);
    if (n <= kSlots && align <= kSlotAlign) {
      std::uint32_t busy = busy_.load(std::memory_order_relaxed);
      for (;;) {
        // Bit i of `starts`: slots i to i + n - 1 are all free.
        const std::uint32_t free = ~busy & kAllSlots;
        std::uint32_t starts = free;
        for (std::size_t i = 1; i < n; ++i) starts &= free >> i;
        if (starts == 0) break;
        const int first = std::countr_zero(starts);
        if (busy_.compare_exchange_weak(busy, busy | (runOf(n) << first), std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
          return slots_[first];
        }
      }
    }
    return ::operator new(bytes, std::align_val_t(align));
  }

  // Gives back a block from Allocate with the same `bytes` and `align`.
  void Free(void* p, std::size_t bytes, std::size_t align) {
    auto* b = static_cast<std::byte*>(p);
    if (b >= slots_[0] && b < slots_[0] + sizeof(slots_)) {
      const auto first = static_cast<std::size_t>(b - slots_[0]) / kSlotBytes;
      busy_.fetch_and(~(runOf(slotsFor(bytes)) << first), std::memory_order_release);
      return;
    }
    ::operator delete(p, std::align_val_t(align));
  }

  // How many slots are taken now; for tests.
  int SlotsInUse() const { return std::popcount(busy_.load(std::memory_order_acquire)); }

 private:
  static constexpr std::size_t kSlotAlign = alignof(std::max_align_t);
  static constexpr std::uint32_t kAllSlots = (1u << kSlots) - 1;
  static_assert(kSlots < 32 && kSlotBytes % kSlotAlign == 0);

  static constexpr std::size_t slotsFor(std::size_t bytes) {
    return bytes == 0 ? 1 : (bytes + kSlotBytes - 1) / kSlotBytes;
  }
  // `n` low bits set; only called with n <= kSlots.
  static constexpr std::uint32_t runOf(std::size_t n) { return (1u << n) - 1; }

  std::atomic<std::uint32_t> busy_{0};  // bit i: slot i is taken
  alignas(kSlotAlign) std::byte slots_[kSlots][kSlotBytes];
};

// The allocator interface over a connection's HandlerSlots, which must outlive every block
// taken through it (each operation holds its connection alive).
template <class T>
class SlotAllocator {
 public:
  using value_type = T;  // NOLINT(readability-identifier-naming): the allocator interface's name

  explicit SlotAllocator(HandlerSlots* slots) : slots_(slots) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& other) : slots_(other.Slots()) {}

  T* allocate(std::size_t n) {  // NOLINT(readability-identifier-naming): as above
    return static_cast<T*>(slots_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) {  // NOLINT(readability-identifier-naming): as above
    slots_->Free(p, n * sizeof(T), alignof(T));
  }

  HandlerSlots* Slots() const { return slots_; }

  template <class U>
  bool operator==(const SlotAllocator<U>& other) const {
    return slots_ == other.Slots();
  }

 private:
  HandlerSlots* slots_;
};

}  // namespace net
