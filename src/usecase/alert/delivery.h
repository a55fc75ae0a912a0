// The delivery of alerts to their channels, on a thread of its own: never on the dispatcher's
// or a request's, so a slow or dead receiver holds up nothing else.
//
// One bounded queue of alerts, oldest first. Each alert goes to every channel; a channel that
// fails is tried again after a back-off that doubles from `first_backoff` up to `max_backoff`,
// at most `max_attempts` times in all, while the alerts behind it go on. A refusal for good
// (port::ErrAlertRefused) is not tried again. An alert that reaches the full queue pushes out
// the oldest one, which is counted (Dropped) and logged. What could not be delivered is logged
// at WARN ("alert not delivered", with the channel, the kind and the error).
//
// Stop ends it: what is queued gets one more attempt, without waiting for its back-off, while
// Stop's context lasts; then the attempt in flight is cancelled. Once Stop has returned, no
// channel is called again.
//
// Threading: Enqueue, Dropped and Queued from any thread. Step (for tests, with their own clock)
// and the worker's rounds run one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "usecase/port/alert_channel.h"

namespace telemetry {
class Counter;
class Registry;
}  // namespace telemetry

namespace usecase::alert {

struct DeliverySettings {
  std::size_t capacity = 256;
  int max_attempts = 5;
  std::chrono::nanoseconds first_backoff = std::chrono::seconds(2);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(60);
  std::chrono::nanoseconds attempt_timeout = std::chrono::seconds(10);
};

class Delivery {
 public:
  Delivery(std::vector<std::shared_ptr<port::AlertChannel>> channels,
           std::shared_ptr<const base::Clock> clock, std::shared_ptr<const base::Logger> logger,
           DeliverySettings settings = {});
  // Stops at once (as Stop with an ended context).
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Queues `alert` for every channel and returns at once; dropped when stopping.
  void Enqueue(port::Alert alert);
  // Alerts pushed out of the full queue since the start.
  std::uint64_t Dropped() const;
  // From now on counts those drops for the metrics page too ("vpndeck_alerts_dropped_total").
  // Call before Start; `registry` must outlive the delivery.
  void Measure(telemetry::Registry& registry);
  // Alerts given up on after their attempts, or refused.
  std::uint64_t Undelivered() const;
  std::size_t Queued() const;

  // One round at the clock's now: every queued alert whose next attempt is due tries the
  // channels it has not reached yet.
  void Step(const base::ContextPtr& ctx);
  // When the next attempt falls due; nothing when the queue is empty.
  std::optional<base::Time> NextDue() const;

  // Starts the worker thread, which steps whenever an alert arrives or an attempt falls due.
  void Start();
  void Stop(const base::ContextPtr& ctx);

 private:
  struct Entry {
    std::uint64_t seq = 0;
    port::Alert alert;
    std::vector<std::size_t> pending;  // channels not reached yet
    int attempts = 0;
    base::Time next;
  };
  void round(const base::ContextPtr& ctx, bool last);
  void run();
  std::chrono::nanoseconds backoff(int attempts) const;

  const std::vector<std::shared_ptr<port::AlertChannel>> channels_;
  const std::shared_ptr<const base::Clock> clock_;
  const std::shared_ptr<const base::Logger> logger_;
  const DeliverySettings settings_;
  // Ends when Stop's context ends; every attempt runs under it.
  const base::ContextPtr life_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t dropped_ = 0;
  telemetry::Counter* dropped_counter_ = nullptr;
  std::uint64_t undelivered_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  bool wake_ = false;
  std::mutex round_mu_;  // one round at a time
  std::thread worker_;
};

}  // namespace usecase::alert
