#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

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
