// The process's own counters, gauges and histograms, kept for the metrics page. A subsystem
// registers what it counts once, at wiring, keeps the reference it gets back and observes
// through it; the registry owns every metric for its own lifetime, so the references stay valid.
// Adding one, for example where alerts are dropped from a full queue:
//   telemetry::Counter& dropped = registry.AddCounter(
//       "vpndeck_alerts_dropped_total", "Alerts dropped because the delivery queue was full.");
//   ...
//   dropped.Inc();
// and with labels, the family first, then one child per label set:
//   auto& sent = registry.AddCounterFamily("vpndeck_alerts_sent_total", "...", {"channel"});
//   sent.With({"webhook"}).Inc();
//
// Cost: Inc, Set and Observe are a relaxed atomic addition or two: no lock, no allocation.
// Family::With finds a label set it has seen before without a lock or an allocation; only its
// first use of a label set takes the family's mutex. Label values must come from a bounded set
// (a route pattern, a command name, an error code), never from a request's raw input.
//
// Registering a name again with the same kind, labels and buckets gives the metric already
// there; with anything else, or with a name or label the text format does not allow, it is a
// programming error and aborts. Safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry {

// Only goes up, from 0 when the process starts.
class Counter {
 public:
  void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets by upper bound (a value lands in the first bucket whose
// bound it does not exceed; +Inf is implied), with their sum.
class Histogram {
 public:
  // `bounds` ascending and finite.
  explicit Histogram(std::span<const double> bounds);
  void Observe(double value);
  // The duration in seconds.
  void ObserveDuration(std::chrono::nanoseconds d) {
    Observe(std::chrono::duration<double>(d).count());
  }

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (the count)
    double sum = 0;
  };
  Snapshot Read() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, +Inf last
  std::atomic<double> sum_{0};
};

enum class Kind { kCounter, kGauge, kHistogram };

// What every family has: its name, help text, label names and the way it writes itself.
class FamilyBase {
 public:
  FamilyBase(Kind kind, std::string name, std::string help, std::vector<std::string> labels)
      : kind_(kind), name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::vector<std::string>& labels() const { return labels_; }
  // The family in the text exposition format: help, type, then its children by label values.
  virtual void WriteText(std::string& out) const = 0;

 protected:
  const Kind kind_;
  const std::string name_, help_;
  const std::vector<std::string> labels_;
};

// The metrics of one name, one per set of label values.
template <class M>
class Family final : public FamilyBase {
 public:
  Family(Kind kind, std::string name, std::string help, std::vector<std::string> labels,
         std::vector<double> bounds);
  ~Family() override;

  // The child with these label values (in the order of the label names), made on first use.
  M& With(std::span<const std::string_view> values);
  M& With(std::initializer_list<std::string_view> values) {
    return With(std::span<const std::string_view>(values.begin(), values.size()));
  }
  const std::vector<double>& bounds() const { return bounds_; }
  void WriteText(std::string& out) const override;

 private:
  struct Child {
    template <class... Args>
    explicit Child(std::vector<std::string> label_values, Args&&... args)
        : values(std::move(label_values)), metric(std::forward<Args>(args)...) {}
    std::vector<std::string> values;
    M metric;
  };
  // The children in label-value order; never changed once published, so readers need no lock.
  struct Index {
    std::vector<const Child*> sorted;
  };
  const Index* find(std::span<const std::string_view> values, const Child** found) const;

  const std::vector<double> bounds_;  // histograms only
  std::atomic<const Index*> index_;
  std::mutex mu_;                                      // guards the two below
  std::deque<Child> children_;                         // stable addresses
  std::vector<std::unique_ptr<const Index>> indexes_;  // every one published, for late readers
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& AddCounter(std::string_view name, std::string_view help);
  Family<Counter>& AddCounterFamily(std::string_view name, std::string_view help,
                                    std::vector<std::string> labels);
  Gauge& AddGauge(std::string_view name, std::string_view help);
  Family<Gauge>& AddGaugeFamily(std::string_view name, std::string_view help,
                                std::vector<std::string> labels);
  Histogram& AddHistogram(std::string_view name, std::string_view help, std::vector<double> bounds);
  Family<Histogram>& AddHistogramFamily(std::string_view name, std::string_view help,
                                        std::vector<std::string> labels,
                                        std::vector<double> bounds);

  // Every family, in the order of registration, in the text exposition format.
  void WriteText(std::string& out) const;

 private:
  template <class M>
  Family<M>& add(Kind kind, std::string_view name, std::string_view help,
                 std::vector<std::string> labels, std::vector<double> bounds);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
};

extern template class Family<Counter>;
extern template class Family<Gauge>;
extern template class Family<Histogram>;

}  // namespace telemetry
