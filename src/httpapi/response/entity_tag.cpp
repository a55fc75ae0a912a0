#include "httpapi/response/entity_tag.h"

#include <cstdint>
#include <cstdio>

#include "base/strings.h"

namespace response {

std::string EntityTag(std::initializer_list<std::string_view> parts) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::string_view part : parts) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xff;  // a part's end, so that ("ab", "c") and ("a", "bc") differ
    h *= 1099511628211ull;
  }
  char text[20];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h));
  return text;
}

bool NoneMatchHits(std::string_view if_none_match, std::string_view tag) {
  for (const std::string& piece : base::Split(if_none_match, ",")) {
    std::string_view candidate = base::TrimSpace(piece);
    if (candidate == "*") return true;
    if (candidate.starts_with("W/")) candidate.remove_prefix(2);
    if (!candidate.empty() && candidate == tag) return true;
  }
  return false;
}

}  // namespace response
