#include "telemetry/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "telemetry/text_format.h"

namespace telemetry {
namespace {

[[noreturn]] void misuse(std::string_view name, const char* why) {
  std::fprintf(stderr, "telemetry: metric %.*s: %s\n", static_cast<int>(name.size()), name.data(),
               why);
  std::abort();
}

// Label values compared one by one, as the index orders its children.
int compareValues(const std::vector<std::string>& a, std::span<const std::string_view> b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (int c = std::string_view(a[i]).compare(b[i]); c != 0) return c;
  }
  return 0;
}

std::string_view typeName(Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return "counter";
    case Kind::kGauge:
      return "gauge";
    case Kind::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// name{l1="v1",...,extra_name="extra_value"} without the value.
void appendSeries(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<std::string>& labels, const std::vector<std::string>& values,
                  std::string_view extra_name = {}, std::string_view extra_value = {}) {
  out += name;
  out += suffix;
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i];
    out += "=\"";
    AppendLabelValue(out, values[i]);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!labels.empty()) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
}

void writeChild(std::string& out, const FamilyBase& f, const std::vector<std::string>& values,
                const Counter& c) {
  appendSeries(out, f.name(), "", f.labels(), values);
  out += ' ';
  AppendValue(out, c.Value());
  out += '\n';
}

void writeChild(std::string& out, const FamilyBase& f, const std::vector<std::string>& values,
                const Gauge& g) {
  appendSeries(out, f.name(), "", f.labels(), values);
  out += ' ';
  AppendValue(out, g.Value());
  out += '\n';
}

void writeChild(std::string& out, const FamilyBase& f, const std::vector<std::string>& values,
                const Histogram& h) {
  const Histogram::Snapshot s = h.Read();
  const auto bounds = h.bounds();
  std::string le;
  for (size_t i = 0; i <= bounds.size(); ++i) {
    le.clear();
    if (i < bounds.size()) {
      AppendValue(le, bounds[i]);
    } else {
      le = "+Inf";
    }
    appendSeries(out, f.name(), "_bucket", f.labels(), values, "le", le);
    out += ' ';
    AppendValue(out, s.cumulative[i]);
    out += '\n';
  }
  appendSeries(out, f.name(), "_sum", f.labels(), values);
  out += ' ';
  AppendValue(out, s.sum);
  out += '\n';
  appendSeries(out, f.name(), "_count", f.labels(), values);
  out += ' ';
  AppendValue(out, s.cumulative.back());
  out += '\n';
}

}  // namespace

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::Observe(double value) {
  size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

template <class M>
Family<M>::Family(Kind kind, std::string name, std::string help, std::vector<std::string> labels,
                  std::vector<double> bounds)
    : FamilyBase(kind, std::move(name), std::move(help), std::move(labels)),
      bounds_(std::move(bounds)) {
  auto empty = std::make_unique<const Index>();
  index_.store(empty.get(), std::memory_order_release);
  indexes_.push_back(std::move(empty));
}

template <class M>
Family<M>::~Family() = default;

template <class M>
const typename Family<M>::Index* Family<M>::find(std::span<const std::string_view> values,
                                                 const Child** found) const {
  const Index* index = index_.load(std::memory_order_acquire);
  auto it = std::lower_bound(index->sorted.begin(), index->sorted.end(), values,
                             [](const Child* c, std::span<const std::string_view> v) {
                               return compareValues(c->values, v) < 0;
                             });
  *found = it != index->sorted.end() && compareValues((*it)->values, values) == 0 ? *it : nullptr;
  return index;
}

template <class M>
M& Family<M>::With(std::span<const std::string_view> values) {
  if (values.size() != labels_.size()) misuse(name_, "wrong number of label values");
  const Child* found = nullptr;
  find(values, &found);
  if (found != nullptr) return const_cast<M&>(found->metric);

  std::lock_guard lock(mu_);
  const Index* current = find(values, &found);  // another thread may have made it meanwhile
  if (found != nullptr) return const_cast<M&>(found->metric);
  std::vector<std::string> copy(values.begin(), values.end());
  Child* child = nullptr;
  if constexpr (std::is_same_v<M, Histogram>) {
    child = &children_.emplace_back(std::move(copy), std::span<const double>(bounds_));
  } else {
    child = &children_.emplace_back(std::move(copy));
  }
  auto next = std::make_unique<Index>();
  next->sorted.reserve(current->sorted.size() + 1);
  next->sorted = current->sorted;
  auto at = std::lower_bound(next->sorted.begin(), next->sorted.end(), values,
                             [](const Child* c, std::span<const std::string_view> v) {
                               return compareValues(c->values, v) < 0;
                             });
  next->sorted.insert(at, child);
  index_.store(next.get(), std::memory_order_release);
  indexes_.push_back(std::move(next));
  return child->metric;
}

template <class M>
void Family<M>::WriteText(std::string& out) const {
  AppendFamilyHeader(out, name_, typeName(kind_), help_);
  for (const Child* c : index_.load(std::memory_order_acquire)->sorted) {
    writeChild(out, *this, c->values, c->metric);
  }
}

template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

template <class M>
Family<M>& Registry::add(Kind kind, std::string_view name, std::string_view help,
                         std::vector<std::string> labels, std::vector<double> bounds) {
  if (!ValidMetricName(name)) misuse(name, "not a valid metric name");
  for (const std::string& label : labels) {
    if (!ValidLabelName(label)) misuse(name, "not a valid label name");
    if (kind == Kind::kHistogram && label == "le") misuse(name, "a histogram cannot label le");
  }
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      misuse(name, "bucket bounds must be finite and ascending");
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    if (f->name() != name) continue;
    auto* same = dynamic_cast<Family<M>*>(f.get());
    if (same == nullptr || f->kind() != kind || f->labels() != labels || same->bounds() != bounds) {
      misuse(name, "registered twice with different kinds, labels or buckets");
    }
    return *same;
  }
  auto family = std::make_unique<Family<M>>(kind, std::string(name), std::string(help),
                                            std::move(labels), std::move(bounds));
  Family<M>& out = *family;
  families_.push_back(std::move(family));
  return out;
}

Counter& Registry::AddCounter(std::string_view name, std::string_view help) {
  return AddCounterFamily(name, help, {}).With({});
}

Family<Counter>& Registry::AddCounterFamily(std::string_view name, std::string_view help,
                                            std::vector<std::string> labels) {
  return add<Counter>(Kind::kCounter, name, help, std::move(labels), {});
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help) {
  return AddGaugeFamily(name, help, {}).With({});
}

Family<Gauge>& Registry::AddGaugeFamily(std::string_view name, std::string_view help,
                                        std::vector<std::string> labels) {
  return add<Gauge>(Kind::kGauge, name, help, std::move(labels), {});
}

Histogram& Registry::AddHistogram(std::string_view name, std::string_view help,
                                  std::vector<double> bounds) {
  return AddHistogramFamily(name, help, {}, std::move(bounds)).With({});
}

Family<Histogram>& Registry::AddHistogramFamily(std::string_view name, std::string_view help,
                                                std::vector<std::string> labels,
                                                std::vector<double> bounds) {
  return add<Histogram>(Kind::kHistogram, name, help, std::move(labels), std::move(bounds));
}

void Registry::WriteText(std::string& out) const {
  std::lock_guard lock(mu_);
  for (const auto& f : families_) f->WriteText(out);
}

}  // namespace telemetry
