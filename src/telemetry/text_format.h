// Pieces of the Prometheus text exposition format (version 0.0.4): the family header lines,
// label sets and sample values. Label values are escaped as the format requires (backslash,
// double quote and line feed), and bytes that are not UTF-8 become U+FFFD, so no value can end a
// line or a label early; help texts escape backslash and line feed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace telemetry {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// "counter", "gauge" or "histogram".
void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help);
void AppendLabelValue(std::string& out, std::string_view value);
// name="value",name="value" without braces; values escaped.
void AppendLabelPairs(std::string& out,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> labels);
// {name="value",...}, or nothing for no labels.
std::string LabelSet(std::initializer_list<std::pair<std::string_view, std::string_view>> labels);

// Shortest text that reads back as the same double, in plain digits from 0.0001 to 10^16;
// "+Inf", "-Inf", "NaN".
void AppendValue(std::string& out, double value);
void AppendValue(std::string& out, std::uint64_t value);

// One sample line: name, the label set as LabelSet gives it, the value.
template <class V>
void AppendSample(std::string& out, std::string_view name, std::string_view label_set, V value) {
  out += name;
  out += label_set;
  out += ' ';
  AppendValue(out, value);
  out += '\n';
}

// Whether a metric name or a label name may be used as it stands.
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

}  // namespace telemetry
