// BodyBudget: bounds the bytes of request bodies that a server holds at once, across all its
// connections. A session reserves a body's size when the request's header arrives, before it
// reads the body, and the reservation is given back when the handler has returned. Safe to use
// from any thread; a reservation may outlive the budget.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace net {

class BodyBudget {
  struct State {
    std::mutex mu;
    std::uint64_t in_use = 0;
  };

 public:
  // Bytes held back from the budget until destroyed (or moved from).
  class Reservation {
   public:
    Reservation() = default;
    ~Reservation() { release(); }
    Reservation(Reservation&& o) noexcept
        : state_(std::move(o.state_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Reservation& operator=(Reservation&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        bytes_ = std::exchange(o.bytes_, 0);
      }
      return *this;
    }
    std::uint64_t Bytes() const { return bytes_; }

   private:
    friend class BodyBudget;
    Reservation(std::shared_ptr<State> state, std::uint64_t bytes)
        : state_(std::move(state)), bytes_(bytes) {}
    void release();

    std::shared_ptr<State> state_;
    std::uint64_t bytes_ = 0;
  };

  explicit BodyBudget(std::uint64_t capacity) : capacity_(capacity) {}

  // A reservation of `bytes`, or nullopt when they do not fit beside what is reserved already.
  std::optional<Reservation> TryReserve(std::uint64_t bytes);

  std::uint64_t Capacity() const { return capacity_; }
  std::uint64_t InUse() const;

 private:
  const std::uint64_t capacity_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace net
