// An alert channel of the alert tests' own: it records every alert with the second (after
// kT0, on the test's driven clock) it was delivered at, and answers as the test scripts it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"
#include "usecase/port/alert_channel.h"

namespace usecase::alert {

inline const base::Time kT0 = base::Time::FromUnix(1773187200);

class TestChannel final : public port::AlertChannel {
 public:
  TestChannel(std::string name, std::shared_ptr<base::FixedClock> clock)
      : name_(std::move(name)), clock_(std::move(clock)) {}
  // The n-th delivery's answer (from 0); Ok when unscripted.
  void Script(std::function<base::Status(int n)> s) { script_ = std::move(s); }

  std::string Name() const override { return name_; }
  base::Status Deliver(const base::ContextPtr&, const port::Alert& alert) override {
    std::lock_guard lock(mu_);
    const std::string second = std::to_string(clock_->Now().Sub(kT0) / std::chrono::seconds(1));
    got_.push_back(alert);
    calls_ += alert.ID + "@" + second + " ";
    kinds_ += second + ":" + alert.Kind + " ";
    const int n = count_++;
    return script_ ? script_(n) : base::Ok();
  }

  std::vector<port::Alert> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // "<alert id>@<second> " per delivery.
  std::string Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // "<second>:<kind> " per delivery.
  std::string Kinds() const {
    std::lock_guard lock(mu_);
    return kinds_;
  }

 private:
  std::string name_;
  std::shared_ptr<base::FixedClock> clock_;
  std::function<base::Status(int)> script_;
  mutable std::mutex mu_;
  std::vector<port::Alert> got_;
  std::string calls_, kinds_;
  int count_ = 0;
};

}  // namespace usecase::alert
