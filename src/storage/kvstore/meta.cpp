/*
 * Writes integers as decimal text and reads them back strictly, rejecting spaces, trailing
 * characters and values beyond 64 bits.
 */
#include "storage/kvstore/meta.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/strings.h"

namespace kvstore {

base::Status putInt(engine::Bucket& bucket, std::string_view key, std::int64_t value) {
  return bucket.Put(key, std::to_string(value));
}

base::Result<std::int64_t> parseInt(std::optional<std::string_view> raw) {
  if (!raw.has_value() || raw->empty()) return base::Fail("missing integer metadata");
  std::string_view text = *raw;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // from_chars takes a leading '-' but not a '+'.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  // Digits are checked apart from the sign because "+-5" would otherwise pass: with the '+'
  // dropped, from_chars accepts "-5". A lone sign leaves no digits and fails as well.
  bool ok = !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // "9223372036854775808" is all digits but one too large, so ec reports it as out of range.
    ok = ec == std::errc() && ptr == text.data() + text.size();
  }
  if (!ok) {
    return base::Fail(
        base::Wrap("parse integer metadata",
                   base::Error(base::Quote(*raw) + " is not a 64-bit decimal integer")));
  }
  return value;
}

}  // namespace kvstore
