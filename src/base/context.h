// Context: cancellation, a deadline and a few named texts handed down a call chain. Children end
// when their parent ends; cancel callbacks let blocking work (a child process, a socket) be
// interrupted; a child sees the texts of its ancestors unless it carries its own under the same
// name (who asked for a request's work, say). Every operation is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace base {

// The reasons a context ends; compare with Is().
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  // A context that never ends.
  static Ptr Background();
  // A child that ends with its parent or when Cancel() is called.
  static Ptr WithCancel(const Ptr& parent);
  // A child that also ends at `deadline` (or the parent's, if earlier).
  static Ptr WithDeadline(const Ptr& parent, Clock::time_point deadline);
  static Ptr WithTimeout(const Ptr& parent, Clock::duration timeout);
  // A child that ends with its parent and carries `values` besides what its parent carries.
  static Ptr WithValues(const Ptr& parent, std::map<std::string, std::string, std::less<>> values);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context with ErrCanceled; later calls do nothing.
  void Cancel();
  bool Done() const;
  // Ok while live; ErrCanceled or ErrDeadlineExceeded once ended.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The text under `key` of this context or of its nearest ancestor that has one.
  std::optional<std::string> Value(std::string_view key) const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has).
  // The callback runs on the thread that ends the context; it must not block for long.
  CallbackId OnCancel(std::function<void()> fn);
  // Forgets a callback that has not run yet.
  void RemoveCallback(CallbackId id);

  // Blocks until the context ends or `timeout` passes; true when it has ended.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

 private:
  Context() = default;
  static Ptr makeChild(const Ptr& parent, std::optional<Clock::time_point> deadline);
  void end(const Error& reason);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  std::map<CallbackId, std::function<void()>> callbacks_;
  CallbackId next_id_ = 1;
  Ptr parent_;
  CallbackId parent_callback_ = 0;
  std::map<std::string, std::string, std::less<>> values_;  // set before the context is shared
};

using ContextPtr = Context::Ptr;

}  // namespace base
