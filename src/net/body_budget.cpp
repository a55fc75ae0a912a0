/*
 * Counts reserved bytes in a mutex-guarded state that non-empty reservations share, so they can
 * still give bytes back after the budget is gone.
 */
#include "net/body_budget.h"

namespace net {

void BodyBudget::Reservation::release() {
  if (state_ != nullptr && bytes_ > 0) {
    std::lock_guard lock(state_->mu);
    state_->in_use -= bytes_;
  }
  state_.reset();
  bytes_ = 0;
}

std::optional<BodyBudget::Reservation> BodyBudget::TryReserve(std::uint64_t bytes) {
  if (bytes == 0) return Reservation();
  std::lock_guard lock(state_->mu);
  // `in_use` never exceeds the capacity, so this cannot wrap; `in_use + bytes` could.
  if (bytes > capacity_ - state_->in_use) return std::nullopt;
  state_->in_use += bytes;
  return Reservation(state_, bytes);
}

std::uint64_t BodyBudget::InUse() const {
  std::lock_guard lock(state_->mu);
  return state_->in_use;
}

}  // namespace net
