#include "httpapi/router/activity_page.h"

#include <charconv>

#include "base/strings.h"

namespace router {

const base::Error ErrInvalidActivityParameter("invalid list parameter");

namespace {

base::Error invalid(std::string_view param, std::string_view why) {
  return base::Wrap(std::string(param) + ": " + std::string(why), ErrInvalidActivityParameter);
}

std::vector<std::string> listOf(const std::string& value) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(value, ",")) {
    out.emplace_back(base::TrimSpace(piece));
  }
  return out;
}

}  // namespace

std::string ActivityCursor(std::int64_t created_ns, const std::string& id) {
  return base::HexEncode(std::to_string(created_ns) + "\n" + id);
}

base::Result<std::optional<ActivityQuery>> ParseActivityQuery(
    const std::vector<std::pair<std::string, std::string>>& params,
    const std::vector<std::string>& statuses) {
  ActivityQuery q;
  bool any = false;
  for (const auto& [name, value] : params) {
    if (name == "status") {
      for (std::string& s : listOf(value)) {
        if (std::find(statuses.begin(), statuses.end(), s) == statuses.end()) {
          return invalid("status", "must be one of " + base::Join(statuses, ", "));
        }
        q.statuses.push_back(std::move(s));
      }
    } else if (name == "type") {
      for (std::string& t : listOf(value)) {
        if (t.empty()) return invalid("type", "empty");
        q.types.push_back(std::move(t));
      }
    } else if (name == "limit") {
      size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 1000) {
        return invalid("limit", "must be a whole number from 1 to 1000");
      }
      q.limit = n;
    } else if (name == "cursor") {
      auto text = base::HexDecode(value);
      const size_t nl = text ? text->find('\n') : std::string::npos;
      std::int64_t ns = 0;
      if (nl == std::string::npos ||
          std::from_chars(text->data(), text->data() + nl, ns).ptr != text->data() + nl) {
        return invalid("cursor", "not a cursor this list gave");
      }
      q.after = std::make_pair(ns, text->substr(nl + 1));
    } else {
      continue;
    }
    any = true;
  }
  if (!any) return std::optional<ActivityQuery>();
  return std::optional<ActivityQuery>(std::move(q));
}

}  // namespace router
