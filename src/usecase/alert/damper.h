// The grace period and flap damping of "down" alerts. Whatever goes down (a node, the uplink)
// is a subject; for each one the damper hears the downs and ups as they happen and tells, at
// each instant, which alerts are due:
//   - a down is told only once the subject has been down for the grace period; one that comes
//     back within it sends nothing;
//   - a subject that went down more than once within the grace period and is up at its end
//     sends one "flapping" alert; one that is down at its end sends its "down" alert, saying how
//     often it went down;
//   - once told down, its recovery is told when it is up again;
//   - never more than one alert per subject per grace period: what happens in between is
//     folded into the next one.
// Not thread-safe: the alerts' own thread calls it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "usecase/port/alert_channel.h"

namespace usecase::alert {

class DownDamper {
 public:
  explicit DownDamper(std::chrono::nanoseconds grace) : grace_(grace) {}

  // `subject` went down at `at`; `alert` is what its "down" alert will say.
  void Down(const std::string& subject, const base::Time& at, port::Alert alert);
  // `subject` came back at `at`; `alert` is what its recovery alert will say.
  void Up(const std::string& subject, const base::Time& at, port::Alert alert);

  // The alerts due at `now`, oldest subject first.
  std::vector<port::Alert> Due(const base::Time& now);
  // When the next alert may fall due; nothing when none is waiting.
  std::optional<base::Time> NextDue() const;

 private:
  struct Subject {
    bool down = false;                       // as the latest event says
    bool reported_down = false;              // as the latest alert said
    std::optional<base::Time> window_start;  // the first down not yet told or let go
    int downs = 0;                           // downs since window_start
    base::Time next_allowed;                 // the last alert plus the grace period
    port::Alert down_alert, up_alert;        // of the latest down and up
  };
  std::optional<base::Time> dueAt(const Subject& s) const;

  const std::chrono::nanoseconds grace_;
  std::map<std::string, Subject> subjects_;
};

// "2m0s", "45s", "1h2m3s".
std::string FormatSpan(std::chrono::nanoseconds d);

}  // namespace usecase::alert
