#include "telemetry/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace telemetry {
namespace {

TEST(TextFormatTest, ValuesReadBackAsTheSameNumber) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.0005, "0.0005"},
      {2.5, "2.5"},
      {0.038, "0.038"},
      {1799094736.089778, "1799094736.089778"},
      {-3, "-3"},
      {1e-7, "1e-07"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
  std::string big;
  AppendValue(big, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(big, "18446744073709551615");
}

TEST(TextFormatTest, LabelValuesCannotEndTheLineOrTheValue) {
  struct Case {
    std::string value;
    std::string text;
  } cases[] = {
      {"office", "office"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"tab\tand\rreturn", "tab\tand\rreturn"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                            // UTF-8 as it is
      {"bad\xff byte", "bad\xef\xbf\xbd byte"},                  // not UTF-8: U+FFFD
      {"cut\xc3", "cut\xef\xbf\xbd"},                            // a sequence cut short
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate, byte by byte
  };
  for (const Case& c : cases) {
    std::string out;
    AppendLabelValue(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(TextFormatTest, HeaderEscapesItsHelpText) {
  std::string out;
  AppendFamilyHeader(out, "x_total", "counter", "one\\two\nthree");
  EXPECT_EQ(out, "# HELP x_total one\\\\two\\nthree\n# TYPE x_total counter\n");
}

TEST(TextFormatTest, LabelSets) {
  EXPECT_EQ(LabelSet({}), "");
  EXPECT_EQ(LabelSet({{"interface", "ppp0"}, {"x", "\""}}), "{interface=\"ppp0\",x=\"\\\"\"}");
  std::string line;
  AppendSample(line, "m", LabelSet({{"a", "b"}}), std::uint64_t{7});
  EXPECT_EQ(line, "m{a=\"b\"} 7\n");
}

TEST(TextFormatTest, Names) {
  for (const char* ok : {"vpndeck_node_up", "a", "_x", "a:b", "process_open_fds"}) {
    EXPECT_TRUE(ValidMetricName(ok)) << ok;
  }
  for (const char* bad : {"", "1a", "a-b", "a b", "a.b"}) {
    EXPECT_FALSE(ValidMetricName(bad)) << bad;
  }
  for (const char* ok : {"node_id", "code", "le", "_x"}) EXPECT_TRUE(ValidLabelName(ok)) << ok;
  for (const char* bad : {"", "__name", "a:b", "9x", "a-b"}) {
    EXPECT_FALSE(ValidLabelName(bad)) << bad;
  }
}

}  // namespace
}  // namespace telemetry
