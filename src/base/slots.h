// Slots: at most a fixed number of holders at once. Take waits for a free slot, or until the
// caller's context ends; a slot is given back when its Held goes. For work whose memory grows
// with its input (a list of every node, say), so that many callers at once take turns instead of
// each holding its share at the same moment. Safe to use from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace base {

class Slots {
 public:
  explicit Slots(int count) : free_(count) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  class Held {
   public:
    explicit Held(Slots& slots) : slots_(&slots) {}
    Held(Held&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (slots_ != nullptr) slots_->giveBack();
    }

   private:
    Slots* slots_;
  };

  // A slot, once one is free; nothing when `ctx` ends first.
  std::optional<Held> Take(const ContextPtr& ctx);

 private:
  void giveBack();

  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace base
