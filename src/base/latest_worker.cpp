#include "base/latest_worker.h"

#include <utility>

#include "base/strings.h"

namespace base {

LatestWorker::LatestWorker(Run run)
    : run_(std::move(run)),
      life_(Context::WithCancel(Context::Background())),
      thread_([this] { loop(); }) {}

LatestWorker::~LatestWorker() {
  auto ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  Stop(ended);
}

void LatestWorker::Ask(std::string_view reason) {
  std::string r = TrimSpaceCopy(reason);
  if (r.empty()) r = "unspecified";
  std::lock_guard lock(mu_);
  if (stopping_) return;
  pending_ = std::move(r);
  cv_.notify_one();
}

void LatestWorker::Stop(const ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_one();
  }
  auto cb = ctx->OnCancel([life = life_] { life->Cancel(); });
  if (thread_.joinable()) thread_.join();
  ctx->RemoveCallback(cb);
}

void LatestWorker::loop() {
  for (;;) {
    std::string reason;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return pending_.has_value() || stopping_; });
      if (!pending_ || life_->Done()) return;
      reason = std::move(*pending_);
      pending_.reset();
    }
    run_(life_, reason);
  }
}

}  // namespace base
