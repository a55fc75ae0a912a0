#include "nattext/nat_text.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace nattext {
namespace {

// The decimal value of `s`, or 0 when it is not a number.
std::int64_t decimalOrZero(std::string_view s) {
  std::int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return n;
}

}  // namespace

std::int64_t countRuleLines(std::string_view text) {
  std::int64_t count = 0;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == '*' || line[0] == ':' || line == "COMMIT") {
      continue;
    }
    ++count;
  }
  return count;
}

std::vector<DNATLine> readDNATLines(std::string_view text) {
  std::vector<DNATLine> lines;
  int n = 0;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (!line.starts_with("-A PREROUTING ") || line.find(" DNAT ") == std::string_view::npos) {
      continue;
    }
    DNATLine r;
    r.id = "nat_live_" + std::to_string(++n);
    r.line = std::string(line);
    std::vector<std::string> tokens = base::Fields(line);
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
      const std::string& flag = tokens[i];
      const std::string& value = tokens[i + 1];
      if (flag == "-d") {
        r.external_ip = value;
      } else if (flag == "-p") {
        r.protocol = value;
      } else if (flag == "--dport") {
        r.external_port = decimalOrZero(value);
      } else if (flag == "--to-destination") {
        size_t colon = value.find(':');
        if (colon == std::string::npos) {
          r.destination_ip = value;
        } else {
          r.destination_ip = value.substr(0, colon);
          r.destination_port = decimalOrZero(std::string_view(value).substr(colon + 1));
        }
      } else {
        continue;
      }
      ++i;  // the value token is consumed
    }
    lines.push_back(std::move(r));
  }
  std::sort(lines.begin(), lines.end(), [](const DNATLine& a, const DNATLine& b) {
    if (a.external_port != b.external_port) return a.external_port < b.external_port;
    return a.external_ip < b.external_ip;
  });
  return lines;
}

}  // namespace nattext
