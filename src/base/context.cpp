#include "base/context.h"

#include <thread>
#include <vector>

namespace base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace {

// One process-wide thread that ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives all contexts
    return *timer;
  }

  void Add(Context::Clock::time_point at, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    entries_.emplace(at, std::move(ctx));
    // The new entry may be earlier than the one the thread sleeps on, so it must look again.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      entries_.erase(first);
      // Cancel runs callbacks, which may create a context with a deadline and so call Add; holding
      // mu_ here would then deadlock.
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->Cancel();  // the deadline cause is chosen by Err()
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context>> entries_;
};

}  // namespace

Context::Ptr Context::Background() {
  static Ptr background(new Context());
  return background;
}

Context::Ptr Context::WithCancel(const Ptr& parent) { return makeChild(parent, std::nullopt); }

Context::Ptr Context::WithDeadline(const Ptr& parent, Clock::time_point deadline) {
  return makeChild(parent, deadline);
}

Context::Ptr Context::WithTimeout(const Ptr& parent, Clock::duration timeout) {
  return makeChild(parent, Clock::now() + timeout);
}

Context::Ptr Context::WithValues(const Ptr& parent,
                                 std::map<std::string, std::string, std::less<>> values) {
  Ptr child = makeChild(parent, std::nullopt);
  child->values_ = std::move(values);
  return child;
}

std::optional<std::string> Context::Value(std::string_view key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (auto it = c->values_.find(key); it != c->values_.end()) return it->second;
  }
  return std::nullopt;
}

Context::Ptr Context::makeChild(const Ptr& parent, std::optional<Clock::time_point> deadline) {
  Ptr child(new Context());
  auto parent_deadline = parent->Deadline();
  // A child can only shorten its parent's deadline: with 5 s left on the parent, a child asking
  // for 8 s gets 5 s.
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  child->deadline_ = deadline;
  child->parent_ = parent;
  std::weak_ptr<Context> weak = child;
  // Once locked, the child keeps the parent alive through parent_, so the raw pointer is valid; a
  // shared one here would make the parent own itself.
  child->parent_callback_ = parent->OnCancel([weak, parent_ptr = parent.get()] {
    if (auto c = weak.lock()) c->end(parent_ptr->Err().error());
  });
  if (deadline) {
    if (Clock::now() >= *deadline) {
      child->end(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(*deadline, weak);
    }
  }
  return child;
}

Context::~Context() {
  if (parent_) parent_->RemoveCallback(parent_callback_);
}

void Context::Cancel() {
  bool past_deadline = false;
  {
    std::lock_guard lock(mu_);
    past_deadline = deadline_ && Clock::now() >= *deadline_;
  }
  end(past_deadline ? ErrDeadlineExceeded : ErrCanceled);
}

void Context::end(const Error& reason) {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = reason;
    // Taking the callbacks out lets them run without mu_, so they may call Err or RemoveCallback
    // on this context.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

Status Context::Err() const {
  std::lock_guard lock(mu_);
  if (err_) return *err_;
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

Context::CallbackId Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // 0 says that fn has already run; real ids start at 1, and RemoveCallback ignores 0.
  return 0;
}

void Context::RemoveCallback(CallbackId id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return err_.has_value(); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return err_.has_value(); });
}

}  // namespace base
