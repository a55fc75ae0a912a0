#include "usecase/alert/damper.h"

#include <algorithm>

namespace usecase::alert {

std::string FormatSpan(std::chrono::nanoseconds d) {
  const std::int64_t s =
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0);
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  return out + std::to_string(s % 60) + "s";
}

void DownDamper::Down(const std::string& subject, const base::Time& at, port::Alert alert) {
  Subject& s = subjects_[subject];
  s.down = true;
  s.down_alert = std::move(alert);
  if (!s.window_start) s.window_start = at;
  ++s.downs;
}

void DownDamper::Up(const std::string& subject, const base::Time& at, port::Alert alert) {
  auto it = subjects_.find(subject);
  if (it == subjects_.end()) return;  // never heard down: nothing to recover from
  Subject& s = it->second;
  s.down = false;
  s.up_alert = std::move(alert);
  s.up_alert.At = at;
}

std::optional<base::Time> DownDamper::dueAt(const Subject& s) const {
  if (!s.reported_down) {
    if (!s.window_start) return std::nullopt;
    return std::max(s.window_start->Add(grace_), s.next_allowed);
  }
  if (s.down) return std::nullopt;
  return s.next_allowed;
}

std::vector<port::Alert> DownDamper::Due(const base::Time& now) {
  std::vector<port::Alert> out;
  const std::string window = FormatSpan(grace_);
  for (auto it = subjects_.begin(); it != subjects_.end();) {
    Subject& s = it->second;
    std::optional<base::Time> due = dueAt(s);
    if (due && *due <= now) {
      if (!s.reported_down) {
        if (s.down) {
          port::Alert a = s.down_alert;
          a.At = *s.window_start;
          if (s.downs > 1) {
            a.Message += " (went down " + std::to_string(s.downs) + " times in " + window + ")";
          }
          out.push_back(std::move(a));
          s.reported_down = true;
          s.next_allowed = now.Add(grace_);
        } else if (s.downs > 1) {
          port::Alert a = s.down_alert;
          a.Kind = std::string(a.Kind == port::alert_kind::kUplinkDown
                                   ? port::alert_kind::kUplinkFlapping
                                   : port::alert_kind::kNodeFlapping);
          a.At = *s.window_start;
          a.Title = it->first + " is flapping";
          a.Message = "went down " + std::to_string(s.downs) + " times in " + window +
                      " and is up now; last: " + s.down_alert.Message;
          out.push_back(std::move(a));
          s.next_allowed = now.Add(grace_);
        }
        // Down once and back within the grace period: nothing to tell.
        s.window_start.reset();
        s.downs = 0;
      } else {
        out.push_back(s.up_alert);
        s.reported_down = false;
        s.next_allowed = now.Add(grace_);
        s.window_start.reset();
        s.downs = 0;
      }
    }
    // A subject that is up, told up and waits for nothing is forgotten: memory stays with the
    // subjects that are down or were lately.
    if (!s.down && !s.reported_down && !s.window_start && s.next_allowed <= now) {
      it = subjects_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<base::Time> DownDamper::NextDue() const {
  std::optional<base::Time> next;
  for (const auto& [name, s] : subjects_) {
    std::optional<base::Time> due = dueAt(s);
    if (due && (!next || *due < *next)) next = due;
  }
  return next;
}

}  // namespace usecase::alert
