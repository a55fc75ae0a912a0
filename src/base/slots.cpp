#include "base/slots.h"

namespace base {

std::optional<Slots::Held> Slots::Take(const ContextPtr& ctx) {
  // The callback only wakes the waiters; each one then looks at its own context.
  auto wake = ctx->OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::optional<Held> held;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || ctx->Done(); });
    if (free_ > 0 && !ctx->Done()) {
      --free_;
      held.emplace(*this);
    }
  }
  ctx->RemoveCallback(wake);
  return held;
}

void Slots::giveBack() {
  std::lock_guard lock(mu_);
  ++free_;
  cv_.notify_all();  // a woken waiter whose context ended takes nothing; another must see it
}

}  // namespace base
