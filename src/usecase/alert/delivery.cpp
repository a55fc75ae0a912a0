#include "usecase/alert/delivery.h"

#include <algorithm>
#include <utility>

#include "telemetry/registry.h"

namespace usecase::alert {
namespace {

// The shortest sleep of the worker between two rounds.
constexpr std::chrono::milliseconds kMinWait(10);

}  // namespace

Delivery::Delivery(std::vector<std::shared_ptr<port::AlertChannel>> channels,
                   std::shared_ptr<const base::Clock> clock,
                   std::shared_ptr<const base::Logger> logger, DeliverySettings settings)
    : channels_(std::move(channels)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()),
      logger_(logger ? std::move(logger) : std::make_shared<base::Logger>()),
      settings_(settings),
      life_(base::Context::WithCancel(base::Context::Background())) {}

Delivery::~Delivery() {
  auto ended = base::Context::WithCancel(base::Context::Background());
  ended->Cancel();
  Stop(ended);
}

void Delivery::Enqueue(port::Alert alert) {
  std::lock_guard lock(mu_);
  if (stopping_ || channels_.empty()) return;
  if (queue_.size() >= std::max<std::size_t>(settings_.capacity, 1)) {
    ++dropped_;
    if (dropped_counter_ != nullptr) dropped_counter_->Inc();
    logger_->Warn(
        "alert dropped: the queue is full",
        {{"kind", queue_.front().alert.Kind}, {"dropped_total", std::to_string(dropped_)}});
    queue_.pop_front();
  }
  Entry e{.seq = next_seq_++, .alert = std::move(alert), .next = clock_->Now()};
  for (std::size_t i = 0; i < channels_.size(); ++i) e.pending.push_back(i);
  queue_.push_back(std::move(e));
  wake_ = true;
  cv_.notify_all();
}

void Delivery::Measure(telemetry::Registry& registry) {
  telemetry::Counter& c = registry.AddCounter(
      "vpndeck_alerts_dropped_total", "Alerts dropped because the delivery queue was full.");
  std::lock_guard lock(mu_);
  dropped_counter_ = &c;
}

std::uint64_t Delivery::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t Delivery::Undelivered() const {
  std::lock_guard lock(mu_);
  return undelivered_;
}

std::size_t Delivery::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::optional<base::Time> Delivery::NextDue() const {
  std::lock_guard lock(mu_);
  std::optional<base::Time> next;
  for (const Entry& e : queue_) {
    if (!next || e.next < *next) next = e.next;
  }
  return next;
}

std::chrono::nanoseconds Delivery::backoff(int attempts) const {
  std::chrono::nanoseconds d = settings_.first_backoff;
  for (int i = 1; i < attempts && d < settings_.max_backoff; ++i) d *= 2;
  return std::min(d, settings_.max_backoff);
}

void Delivery::Step(const base::ContextPtr& ctx) { round(ctx, false); }

void Delivery::round(const base::ContextPtr& ctx, bool last) {
  std::lock_guard one_round(round_mu_);
  const base::Time now = clock_->Now();
  // What is due, copied out: the channels are called without the lock.
  std::vector<Entry> due;
  {
    std::lock_guard lock(mu_);
    // Once stopping, only the last round calls a channel; once stopped, none.
    if (stopped_ || (stopping_ && !last)) return;
    for (const Entry& e : queue_) {
      if (last || e.next <= now) due.push_back(e);
    }
  }
  for (Entry& e : due) {
    std::vector<std::size_t> failed;
    std::vector<std::pair<std::size_t, base::Error>> given_up;
    for (std::size_t ch : e.pending) {
      if (ctx->Done()) {
        failed.push_back(ch);
        continue;
      }
      auto attempt = base::Context::WithTimeout(
          ctx, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   settings_.attempt_timeout));
      base::Status st = channels_[ch]->Deliver(attempt, e.alert);
      if (st) continue;
      if (base::Is(st.error(), port::ErrAlertRefused) || e.attempts + 1 >= settings_.max_attempts ||
          last) {
        given_up.emplace_back(ch, st.error());
      } else {
        failed.push_back(ch);
      }
    }
    for (const auto& [ch, err] : given_up) {
      logger_->Warn("alert not delivered", {{"channel", channels_[ch]->Name()},
                                            {"kind", e.alert.Kind},
                                            {"alert_id", e.alert.ID},
                                            {"err", err}});
    }
    std::lock_guard lock(mu_);
    undelivered_ += given_up.empty() ? 0 : 1;
    auto it =
        std::find_if(queue_.begin(), queue_.end(), [&](const Entry& q) { return q.seq == e.seq; });
    if (it == queue_.end()) continue;  // pushed out of the queue meanwhile
    if (failed.empty() || last) {
      queue_.erase(it);
      continue;
    }
    it->pending = std::move(failed);
    it->attempts = e.attempts + 1;
    it->next = now.Add(backoff(it->attempts));
  }
}

void Delivery::Start() {
  std::lock_guard lock(mu_);
  if (worker_.joinable() || stopping_) return;
  worker_ = std::thread([this] { run(); });
}

void Delivery::run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (stopping_) break;
      std::optional<base::Time> next;
      for (const Entry& e : queue_) {
        if (!next || e.next < *next) next = e.next;
      }
      if (!wake_) {
        if (next) {
          // The clock dates the attempts; the wait itself is on the steady clock.
          auto wait = std::max<std::chrono::nanoseconds>(next->Sub(clock_->Now()), kMinWait);
          cv_.wait_for(lock, wait, [this] { return wake_ || stopping_; });
        } else {
          cv_.wait(lock, [this] { return wake_ || stopping_; });
        }
      }
      wake_ = false;
      if (stopping_) break;
    }
    round(life_, false);
  }
  // Stopping: one more attempt at whatever is queued, while Stop's context lasts.
  round(life_, true);
}

void Delivery::Stop(const base::ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  auto cb = ctx->OnCancel([life = life_] { life->Cancel(); });
  if (worker_.joinable()) worker_.join();
  ctx->RemoveCallback(cb);
  life_->Cancel();
  std::lock_guard one_round(round_mu_);  // a Step of another thread ends first
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (!queue_.empty()) {
    logger_->Warn("alerts not delivered at stop", {{"count", std::to_string(queue_.size())}});
    undelivered_ += queue_.size();
    queue_.clear();
  }
}

}  // namespace usecase::alert
