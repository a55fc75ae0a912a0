#include "httpapi/response/entity_tag.h"

#include <cstdint>
#include <cstdio>

#include "base/strings.h"

namespace response {
namespace {

constexpr std::uint64_t kPrime = 1099511628211ull;

class Digest {
 public:
  void Bytes(std::string_view part) {
    for (unsigned char c : part) {
      h_ ^= c;
      h_ *= kPrime;
    }
  }
  // A byte no UTF-8 text holds: a part's end, so that ("ab", "c") and ("a", "bc") differ, and
  // with another value the place of a left-out text.
  void Mark(unsigned char m) {
    h_ ^= m;
    h_ *= kPrime;
  }
  std::string Tag() const {
    char text[20];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h_));
    return text;
  }

 private:
  std::uint64_t h_ = 14695981039346656037ull;
};

}  // namespace

std::string EntityTag(std::initializer_list<std::string_view> parts) {
  return EntityTagLeavingOut("", parts);
}

std::string EntityTagLeavingOut(std::string_view left_out,
                                std::initializer_list<std::string_view> parts) {
  Digest d;
  bool first = true;
  for (std::string_view part : parts) {
    if (first && !left_out.empty()) {
      for (size_t at = part.find(left_out); at != std::string_view::npos;
           at = part.find(left_out)) {
        d.Bytes(part.substr(0, at));
        d.Mark(0xfe);
        part.remove_prefix(at + left_out.size());
      }
    }
    first = false;
    d.Bytes(part);
    d.Mark(0xff);
  }
  return d.Tag();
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
