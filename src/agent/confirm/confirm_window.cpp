#include "agent/confirm/confirm_window.h"

#include <utility>

#include "base/strings.h"

namespace agent {

using namespace protocol;
using base::json::F;
using base::json::Fields;
using enum base::json::Presence;
using SteadyClock = std::chrono::steady_clock;

const Fields<ArmedChange>& ArmedChange::JsonFields() {
  static const Fields<ArmedChange> f = {
      F("change_id", &ArmedChange::change_id),
      F("kind", &ArmedChange::kind),
      F("armed_at", &ArmedChange::armed_at),
      F("revert_at", &ArmedChange::revert_at),
      F("backup_path", &ArmedChange::backup_path, kOmitEmpty),
      F("restore_text", &ArmedChange::restore_text),
      F("wifi_ap_interface", &ArmedChange::wifi_ap_interface, kOmitEmpty),
  };
  return f;
}

const Fields<ConfirmWindowState>& ConfirmWindowState::JsonFields() {
  static const Fields<ConfirmWindowState> f = {
      F("waiting", &ConfirmWindowState::waiting, kOmitEmpty),
      F("last", &ConfirmWindowState::last, kOmitEmpty),
  };
  return f;
}

namespace {

ChangeOutcome outcomeOf(const ArmedChange& change, std::string_view outcome) {
  return ChangeOutcome{.change_id = change.change_id,
                       .kind = change.kind,
                       .outcome = std::string(outcome)};
}

}  // namespace

ConfirmWindow::ConfirmWindow(Options options, Restore restore)
    : options_([&] {
        if (!options.clock) options.clock = std::make_shared<base::SystemClock>();
        if (options.second <= std::chrono::milliseconds::zero()) {
          options.second = std::chrono::seconds(1);
        }
        return std::move(options);
      }()),
      restore_(std::move(restore)) {
  if (options_.persist.load) {
    auto saved = options_.persist.load();
    if (!saved) {
      log(base::LogLevel::kError, "read pending change state", {{"err", saved.error()}});
    } else if (saved->has_value()) {
      ConfirmWindowState state;
      if (auto st = base::json::DecodeInto(**saved, state, base::json::Mode::kLenient); !st) {
        log(base::LogLevel::kError, "decode pending change state", {{"err", st.error()}});
      } else {
        state_ = std::move(state);
      }
    }
  }
  if (state_.waiting) {
    // Recorded before its load or after it: either way the packet filter may hold the change.
    started_ = true;
    log(base::LogLevel::kWarn, "a change waits for confirmation since before this start",
        {{"change_id", state_.waiting->change_id},
         {"kind", state_.waiting->kind},
         {"revert_at", state_.waiting->revert_at}});
  }
  thread_ = std::thread([this] { run(); });
}

ConfirmWindow::~ConfirmWindow() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    if (restore_ctx_) restore_ctx_->Cancel();
  }
  cv_.notify_all();
  thread_.join();
}

void ConfirmWindow::log(base::LogLevel level, std::string_view msg,
                        std::initializer_list<base::LogAttr> attrs) const {
  if (options_.logger) options_.logger->Log(level, msg, attrs);
}

base::Status ConfirmWindow::saveLocked() const {
  if (!options_.persist.save) return base::Ok();
  if (auto st = options_.persist.save(base::json::Encode(state_)); !st) {
    return base::Wrap("save pending change", st.error());
  }
  return base::Ok();
}

base::Status ConfirmWindow::CheckWindow(std::int64_t confirm_within_sec) {
  if (confirm_within_sec < kMinConfirmWithinSec || confirm_within_sec > kMaxConfirmWithinSec) {
    return base::Fail("confirm_within_sec must be between " + std::to_string(kMinConfirmWithinSec) +
                      " and " + std::to_string(kMaxConfirmWithinSec));
  }
  return base::Ok();
}

std::string ConfirmWindow::ChangeID(std::string_view snapshot_before_id, const base::Time& now) {
  std::string id = base::TrimSpaceCopy(snapshot_before_id);
  return id.empty() ? "change_" + std::to_string(now.UnixNano()) : id;
}

base::Status ConfirmWindow::RefuseWhileWaiting() const {
  std::lock_guard lock(mu_);
  if (!state_.waiting) return base::Ok();
  if (reverting_) return base::Fail("change " + state_.waiting->change_id + " is being reverted");
  return base::Fail("change " + state_.waiting->change_id + " waits for confirmation until " +
                    state_.waiting->revert_at + ": confirm it or let it revert first");
}

base::Result<std::string> ConfirmWindow::Prepare(ArmedChange change,
                                                 std::int64_t confirm_within_sec) {
  RETURN_IF_ERROR(CheckWindow(confirm_within_sec));
  if (change.change_id.empty()) return base::Fail("change_id is required");
  RETURN_IF_ERROR(RefuseWhileWaiting());
  std::lock_guard lock(mu_);
  // Checked again under the lock: two applies may not both pass.
  if (state_.waiting) return base::Fail("change " + state_.waiting->change_id + " waits already");
  const base::Time now = options_.clock->Now();
  change.armed_at = now.Format();
  change.revert_at = now.Add(confirm_within_sec * options_.second).Format();
  ConfirmWindowState before = state_;
  state_.waiting = std::move(change);
  started_ = false;
  if (auto st = saveLocked(); !st) {
    state_ = std::move(before);
    return base::Fail(st.error());
  }
  return state_.waiting->revert_at;
}

void ConfirmWindow::Start(const std::string& change_id) {
  {
    std::lock_guard lock(mu_);
    if (!state_.waiting || state_.waiting->change_id != change_id) return;
    started_ = true;
    log(base::LogLevel::kInfo, "change waits for confirmation",
        {{"change_id", change_id},
         {"kind", state_.waiting->kind},
         {"revert_at", state_.waiting->revert_at}});
  }
  cv_.notify_all();
}

void ConfirmWindow::Abandon(const std::string& change_id) {
  std::lock_guard lock(mu_);
  if (!state_.waiting || state_.waiting->change_id != change_id) return;
  state_.waiting.reset();
  started_ = false;
  if (auto st = saveLocked(); !st) {
    // The saved change would be reverted after a restart: the restore text is the state the
    // failed apply put back, so that revert changes nothing.
    log(base::LogLevel::kWarn, "forget abandoned change", {{"change_id", change_id}, {"err", st.error()}});
  }
}

base::Result<ChangeOutcome> ConfirmWindow::ConfirmApply(const Ctx&, const ConfirmApplyPayload& p) {
  std::lock_guard lock(mu_);
  const std::string& id = p.change_id;
  if (state_.waiting && (id.empty() || state_.waiting->change_id == id)) {
    if (reverting_) return outcomeOf(*state_.waiting, kOutcomeReverting);
    ConfirmWindowState before = state_;
    ChangeOutcome confirmed = outcomeOf(*state_.waiting, kOutcomeConfirmed);
    confirmed.at = options_.clock->Now().Format();
    state_.last = confirmed;
    state_.waiting.reset();
    started_ = false;
    if (auto st = saveLocked(); !st) {
      // Unsaved, the confirmation would be lost with a restart and the change reverted then:
      // it does not count, and the caller hears so while there is still time.
      state_ = std::move(before);
      started_ = true;
      return base::Fail(st.error());
    }
    log(base::LogLevel::kInfo, "change confirmed",
        {{"change_id", confirmed.change_id}, {"kind", confirmed.kind}});
    cv_.notify_all();
    return confirmed;
  }
  if (state_.last && !id.empty() && state_.last->change_id == id) return *state_.last;
  if (state_.waiting) return outcomeOf(*state_.waiting, kOutcomeWaiting);
  return ChangeOutcome{.change_id = id, .outcome = std::string(kOutcomeUnknown)};
}

base::Result<PendingChangeResult> ConfirmWindow::GetPendingChange(const Ctx&) {
  std::lock_guard lock(mu_);
  PendingChangeResult out;
  out.last = state_.last;
  if (state_.waiting) {
    const ArmedChange& w = *state_.waiting;
    out.waiting = WaitingChange{.change_id = w.change_id,
                                .kind = w.kind,
                                .armed_at = w.armed_at,
                                .revert_at = w.revert_at,
                                .backup_path = w.backup_path,
                                .state = std::string(reverting_ ? kOutcomeReverting : kOutcomeWaiting)};
  }
  return out;
}

SteadyClock::time_point ConfirmWindow::dueLocked() const {
  auto revert_at = base::Time::Parse(state_.waiting->revert_at);
  // A revert time that cannot be read is no reason to keep the change: it fires at once.
  if (!revert_at) return SteadyClock::now();
  const std::chrono::nanoseconds left = revert_at->Sub(options_.clock->Now());
  return SteadyClock::now() + std::max(left, std::chrono::nanoseconds::zero());
}

void ConfirmWindow::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!state_.waiting || !started_) {
      cv_.wait(lock);
      continue;
    }
    if (const auto due = dueLocked(); SteadyClock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    const ArmedChange change = *state_.waiting;
    reverting_ = true;
    log(base::LogLevel::kWarn, "change not confirmed in time: reverting",
        {{"change_id", change.change_id},
         {"kind", change.kind},
         {"backup", change.backup_path}});
    base::Status restored = revert(change, lock);
    reverting_ = false;
    if (stop_ && !restored) break;  // still saved as waiting: the next start fires it again
    ChangeOutcome outcome =
        outcomeOf(change, restored ? kOutcomeReverted : kOutcomeRevertFailed);
    outcome.at = options_.clock->Now().Format();
    if (!restored) {
      outcome.message = restored.error().Text();
      log(base::LogLevel::kError, "revert of unconfirmed change failed",
          {{"change_id", change.change_id}, {"err", restored.error()}});
    } else {
      log(base::LogLevel::kWarn, "unconfirmed change reverted",
          {{"change_id", change.change_id}, {"kind", change.kind}});
    }
    state_.waiting.reset();
    started_ = false;
    state_.last = std::move(outcome);
    if (auto st = saveLocked(); !st) {
      log(base::LogLevel::kError, "record reverted change", {{"err", st.error()}});
    }
  }
}

base::Status ConfirmWindow::revert(const ArmedChange& change, std::unique_lock<std::mutex>& lock) {
  base::Status last = base::Ok();
  for (size_t attempt = 0;; ++attempt) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), options_.restore_timeout);
    restore_ctx_ = ctx;
    lock.unlock();
    last = restore_ ? restore_(ctx, change) : base::Status(base::Ok());
    lock.lock();
    restore_ctx_.reset();
    if (last || stop_ || attempt >= options_.retry_pauses.size()) return last;
    log(base::LogLevel::kWarn, "revert attempt failed, trying again",
        {{"change_id", change.change_id}, {"err", last.error()}});
    const auto until = SteadyClock::now() + options_.retry_pauses[attempt];
    cv_.wait_until(lock, until, [&] { return stop_; });
    if (stop_) return last;
  }
}

}  // namespace agent
