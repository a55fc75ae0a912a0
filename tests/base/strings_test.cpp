#include "base/strings.h"

#include <gtest/gtest.h>

#include <random>

namespace base {
namespace {

// TrimSpace by decoding every code point from each end: what the ASCII shortcut must agree with.
std::string_view trimByDecoding(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    bool valid;
    char32_t cp = DecodeUtf8(s, next, &valid);
    if (!valid || !IsUnicodeSpace(cp)) break;
    start = next;
  }
  size_t end = s.size();
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 &&
           end - begin < 4) {
      --begin;
    }
    size_t pos = begin;
    bool valid;
    char32_t cp = DecodeUtf8(s, pos, &valid);
    if (!valid || pos != end || !IsUnicodeSpace(cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

TEST(StringsTest, TrimSpaceAgreesWithDecodingEveryCodePoint) {
  // Pieces that meet at the ends: ASCII and other white space, text, a lone continuation byte,
  // a cut multi-byte sequence and an invalid byte.
  const std::string pieces[] = {" ", "\t", "\v", "\r\n", "a", "\u00a0", "\u3000", "\u2028",
                                "\u0085", "\u200b", "\x85", "\xe3\x80", "\xff", "\xc2", "é"};
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) s += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(TrimSpace(s), trimByDecoding(s)) << testing::PrintToString(s);
  }
}

TEST(StringsTest, TrimSpaceHandlesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b \t\n", "a b"},
      {"\u00a0\u3000x\u2028", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\xff x \xff", "\xff x \xff"},  // invalid bytes are kept
      {" \u0085 ", ""},
      {"\v\f a \u00a0 \r", "a"},  // ASCII and other white space mixed on both ends
      {"x\u3000 ", "x"},
      {" \x85 ", "\x85"},  // a lone continuation byte is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(StringsTest, SplitFieldsJoinQuote) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Fields("  a \t b\u00a0c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Join({"x", "y"}, "_"), "x_y");
  EXPECT_EQ(ReplaceAll("node.create", ".", "_"), "node_create");
  EXPECT_EQ(Quote("a\"b\\\n\x01é"), "\"a\\\"b\\\\\\n\\x01é\"");
  EXPECT_TRUE(EqualFoldAscii("MeMoRy", "memory"));
  EXPECT_FALSE(EqualFoldAscii(" memory", "memory"));
}

}  // namespace
}  // namespace base
