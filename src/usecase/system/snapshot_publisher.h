// The snapshot publisher: after a change of the desired configuration, sends a signed snapshot of
// it (snapshot.h) to the remote configuration backend, in the background.
//
// Publishing runs on one worker thread: at most one post is in flight, and requests that arrive
// meanwhile are folded into one pending publication (carrying the newest reason) that reads the
// store only when it starts. However many requests arrive while a post is in flight, they cost
// one post more, and the last post sent always carries the newest state. A failed
// publication is logged at WARN ("snapshot publish failed", with `reason` and `err`) and not
// retried; the next change publishes again. Nothing of the snapshot, the token or the key is
// logged.
//
// PublishAsync is safe to call from any thread and never blocks on the store or the backend.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/latest_worker.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "storage/repository/store.h"
#include "usecase/port/backend.h"

namespace usecase::system {

struct SnapshotSettings {
  std::string installation_id;  // trimmed; empty switches publishing off
  std::string signing_key;      // trimmed; empty means unsigned snapshots (a secret)
  // The time limit of one publication; 0 or less means 10 seconds.
  std::chrono::nanoseconds timeout{};
};

class SnapshotPublisher final : public usecase::port::SnapshotRequests {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{10};

  // `backend` null switches publishing off. `clock` (the system clock when null) dates the
  // snapshots. The worker starts here when publishing is on.
  SnapshotPublisher(SnapshotSettings settings, std::shared_ptr<repository::Store> store,
                    std::shared_ptr<usecase::port::SnapshotBackend> backend,
                    std::shared_ptr<const base::Clock> clock,
                    std::shared_ptr<const base::Logger> logger);
  // Stops the worker at once (as Stop with an ended context).
  ~SnapshotPublisher() override;
  SnapshotPublisher(const SnapshotPublisher&) = delete;
  SnapshotPublisher& operator=(const SnapshotPublisher&) = delete;

  // A backend is set and the installation id is not empty.
  bool Enabled() const;

  // Asks for a publication with `reason` (trimmed; empty becomes "unspecified") and returns at
  // once. Does nothing when publishing is off or the publisher is stopping.
  void PublishAsync(const std::string& reason) override;

  // Lets the post in flight and a pending publication go on until `ctx` ends, cancels what is
  // left then, and ends the worker; returns once it has ended. Later requests are dropped.
  void Stop(const base::ContextPtr& ctx);

  // One publication, on the caller's thread: reads the store, builds, hashes, signs and posts.
  // Errors: the store's (see readSnapshotContent) or the backend's.
  base::Status publish(const base::ContextPtr& ctx, const std::string& reason) const;

 private:
  // One publication on the worker, under a context that ends with Stop's; a failure is logged.
  void post(const base::ContextPtr& life, const std::string& reason) const;

  const SnapshotSettings settings_;
  const std::shared_ptr<repository::Store> store_;
  const std::shared_ptr<usecase::port::SnapshotBackend> backend_;
  const std::shared_ptr<const base::Clock> clock_;
  const std::shared_ptr<const base::Logger> logger_;
  // Last: it runs post, which uses the members above. Null when publishing is off.
  std::unique_ptr<base::LatestWorker> worker_;
};

}  // namespace usecase::system
