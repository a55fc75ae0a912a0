// The alerts: the task of vpndeck that tells a person what needs one, through the delivery's
// channels (delivery.h). What it tells:
//   - a node down, recovered or flapping, and the uplink down or back, from the tunnel watch's
//     events, through the grace period and flap damping of damper.h;
//   - a node whose restarts reached their limit, from the watch's event, at once;
//   - a failed NAT apply or rollback or access apply, as the dispatcher reports it, at once;
//   - the agent unreachable for longer than `agent_unreachable_after` (it asks the agent's
//     health every `probe_every`), and reachable again.
// The events are read from the store after the last one heard: those written before the task
// started are history, not news. Alerts are handed to the delivery and never sent from here.
//
// Threading: Run and Poll from one thread; JobFailed from any (it only takes note).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "storage/repository/store.h"
#include "usecase/alert/damper.h"
#include "usecase/alert/delivery.h"
#include "usecase/port/host.h"
#include "usecase/port/job_outcomes.h"

namespace usecase::alert {

struct AlertSettings {
  std::chrono::nanoseconds grace = std::chrono::seconds(120);  // VPNDECK_ALERT_GRACE
  std::chrono::nanoseconds poll_every = std::chrono::seconds(2);
  std::chrono::nanoseconds probe_every = std::chrono::seconds(10);
  std::chrono::nanoseconds probe_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds agent_unreachable_after = std::chrono::seconds(60);
};

class Alerts final : public port::JobOutcomes {
 public:
  // Events from the clock's now on are the ones heard.
  Alerts(std::shared_ptr<repository::Store> store, std::shared_ptr<port::HostStatus> host,
         std::shared_ptr<Delivery> delivery, std::shared_ptr<const base::Clock> clock,
         std::shared_ptr<const base::Logger> logger, AlertSettings settings = {});

  // Polls at once and then whenever something may be due, until `ctx` ends; a failed poll is
  // logged and the next one comes at its time. Returns Ok when `ctx` ends.
  base::Status Run(const base::ContextPtr& ctx);

  // One round at the clock's now: the failed jobs heard, the new events, the agent's health
  // when it is time to ask, and the damped alerts that fell due. Errors: the store's (the
  // events are read again next time).
  base::Status Poll(const base::ContextPtr& ctx);

  // A failed job: NAT and access applies raise an alert at the next poll.
  void JobFailed(const domain::Job& job) override;

 private:
  void heard(const domain::SystemEvent& e);
  void probeAgent(const base::ContextPtr& ctx, const base::Time& now);
  void send(port::Alert alert);
  port::Alert make(std::string_view kind, std::string_view severity, std::string node_id,
                   std::string title, std::string message, const base::Time& at);

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::HostStatus> host_;
  std::shared_ptr<Delivery> delivery_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::Logger> logger_;
  const AlertSettings settings_;

  // Owned by the polling thread.
  DownDamper damper_;
  std::string last_event_;  // the id after which events are news
  base::Time next_probe_;
  std::optional<base::Time> agent_failing_since_;
  std::string agent_error_;
  bool agent_told_ = false;
  base::Time last_id_;

  std::mutex jobs_mu_;
  std::vector<domain::Job> failed_jobs_;
};

}  // namespace usecase::alert
