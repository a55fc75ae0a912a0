/*
 * Scans NAT rule text line by line and carries a failing line's number through error text. The two
 * table readers split on newlines, trim, and pass over what does not match instead of failing.
 * RenderLineFailure and RenderLineFromError are a pair joined by kRenderLine: one writes the
 * number after that prefix, the other finds the prefix and reads it back. No state is kept between
 * calls.
 */
#include "nattext/nat_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/strings.h"

namespace nattext {
namespace {

// The decimal value of `s`, or 0 when it is not a number.
std::int64_t decimalOrZero(std::string_view s) {
  std::int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be the number: "80:90" stops at the colon and gives 0, not 80. Overflow
  // gives 0 too.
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
    // Numbered before the sort and only for accepted lines, so ids have no gaps but may not ascend
    // in the result.
    r.id = "nat_live_" + std::to_string(++n);
    r.line = std::string(line);
    std::vector<std::string> tokens = base::Fields(line);
    // A known flag consumes two tokens, anything else one. In "-p tcp -m tcp --dport 80", "-m" and
    // its "tcp" are each passed over, then "--dport" takes 80. The bound guarantees a value token;
    // a repeated flag overwrites the earlier value.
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

namespace {

constexpr std::string_view kRenderLine = "render line ";
// A render line quoted in an error is cut here: a line of the render is a rule, and a rule that
// long is not one anybody wrote.
constexpr size_t kMaxQuotedLineBytes = 200;

// The decimal number at the start of `s` (1 to 18 digits), or 0.
std::int64_t leadingNumber(std::string_view s) {
  // Eighteen digits always fit in an int64, so the conversion cannot overflow; a longer run is cut
  // to its first 18.
  size_t digits = 0;
  while (digits < s.size() && digits < 18 && s[digits] >= '0' && s[digits] <= '9') ++digits;
  return digits == 0 ? 0 : decimalOrZero(s.substr(0, digits));
}

}  // namespace

std::int64_t RestoreFailedLine(std::string_view tool_output) {
  // iptables-nft writes "Error occurred at line: 3", iptables-legacy "line 3 failed".
  for (size_t at = tool_output.find("line"); at != std::string_view::npos;
       at = tool_output.find("line", at + 1)) {
    // Skips "line" as the tail of a longer word, such as "newline 3".
    if (at > 0 && std::isalpha(static_cast<unsigned char>(tool_output[at - 1]))) continue;
    std::string_view rest = tool_output.substr(at + 4);
    if (rest.starts_with(':')) rest.remove_prefix(1);
    if (!rest.starts_with(' ')) continue;
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (std::int64_t n = leadingNumber(rest); n > 0) return n;
  }
  return 0;
}

std::string RenderLineFailure(std::int64_t line, std::string_view render) {
  std::string text;
  std::int64_t n = 0;
  for (const std::string& raw : base::Split(render, "\n")) {
    // Blank and comment lines count too, since the number refers to the raw text. A number outside
    // the render leaves the quote empty.
    if (++n == line) {
      text = base::TrimSpaceCopy(raw);
      break;
    }
  }
  if (text.size() > kMaxQuotedLineBytes) {
    // Steps back to the start of a character: if a three-byte one fills bytes 199 to 201, the cut
    // moves from 200 to 199.
    size_t cut = kMaxQuotedLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // UTF-8
    text = text.substr(0, cut) + "...";
  }
  return std::string(kRenderLine) + std::to_string(line) + " failed (" + text + ")";
}

std::int64_t RenderLineFromError(std::string_view error_text) {
  size_t at = error_text.find(kRenderLine);
  if (at == std::string_view::npos) return 0;
  return leadingNumber(error_text.substr(at + kRenderLine.size()));
}

}  // namespace nattext
