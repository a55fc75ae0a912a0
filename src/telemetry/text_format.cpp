#include "telemetry/text_format.h"

#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace telemetry {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void AppendLabelValue(std::string& out, std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A multi-byte sequence is copied when it is valid UTF-8; anything else reads U+FFFD.
    const size_t start = i;
    bool valid = false;
    char32_t cp = base::DecodeUtf8(value, i, &valid);
    if (valid) {
      out.append(value.substr(start, i - start));
    } else {
      base::AppendUtf8(out, cp);
    }
  }
}

void AppendLabelPairs(std::string& out,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    AppendLabelValue(out, value);
    out += '"';
  }
}

std::string LabelSet(std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  std::string out;
  if (labels.size() == 0) return out;
  out += '{';
  AppendLabelPairs(out, labels);
  out += '}';
  return out;
}

void AppendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Plain digits where they stay short ("0.0005", not "5e-04"), as people read bucket bounds.
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  char buf[64];
  auto r = plain ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                 : std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void AppendValue(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

bool ValidMetricName(std::string_view name) {
  if (name.empty() || isDigit(name[0])) return false;
  for (char c : name) {
    if (!isAsciiLetter(c) && !isDigit(c) && c != '_' && c != ':') return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || isDigit(name[0]) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!isAsciiLetter(c) && !isDigit(c) && c != '_') return false;
  }
  return true;
}

}  // namespace telemetry
