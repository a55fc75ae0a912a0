#include "base/json.h"

#include <gtest/gtest.h>

#include "base/json_codec.h"

namespace base::json {
namespace {

struct Inner {
  std::string name;
  static const Fields<Inner>& JsonFields() {
    static const Fields<Inner> f = {F("name", &Inner::name)};
    return f;
  }
};

struct Sample {
  std::string id;
  std::int64_t count = 0;
  std::string note;
  std::optional<std::string> iface;
  std::optional<Time> started;
  double ratio = 0;
  bool on = false;
  std::vector<Inner> items;
  std::optional<std::vector<std::string>> names;
  std::optional<Inner> child;
  RawJson raw;

  static const Fields<Sample>& JsonFields() {
    static const Fields<Sample> f = {
        F("id", &Sample::id),
        F("count", &Sample::count, Presence::kOmitEmpty),
        F("note", &Sample::note, Presence::kOmitEmpty),
        F("iface", &Sample::iface, Presence::kNullWhenAbsent),
        F("started", &Sample::started, Presence::kOmitEmpty),
        F("ratio", &Sample::ratio),
        F("on", &Sample::on),
        F("items", &Sample::items),
        F("names", &Sample::names),
        F("child", &Sample::child, Presence::kOmitEmpty),
        F("raw", &Sample::raw, Presence::kOmitEmpty),
    };
    return f;
  }
};

TEST(JsonTest, EncodeFollowsTableOrderAndPresenceRules) {
  Sample s;
  s.id = "<a&b>";
  EXPECT_EQ(Encode(s),
            R"({"id":"\u003ca\u0026b\u003e","iface":null,"ratio":0,"on":false,"items":[],"names":null})");
  s.count = 9007199254740993;  // not representable as a double
  s.note = "x";
  s.iface = "ppp0";
  s.started = Time::FromUnix(1773187200, 500'000'000);
  s.ratio = 3.8;
  s.on = true;
  s.items = {{"a"}};
  s.names = std::vector<std::string>{};
  s.child = Inner{"c"};
  s.raw.text = R"({"k":1})";
  std::string want =
      R"({"id":"\u003ca\u0026b\u003e","count":9007199254740993,"note":"x","iface":"ppp0",)"
      R"("started":"2026-03-11T00:00:00.5Z","ratio":3.8,"on":true,"items":[{"name":"a"}],)"
      R"("names":[],"child":{"name":"c"},"raw":{"k":1}})";
  EXPECT_EQ(Encode(s), want);
  auto back = Decode<Sample>(want, Mode::kStrict);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(Encode(*back), want);
  EXPECT_EQ(back->count, 9007199254740993);
}

TEST(JsonTest, FloatsAndStringsInShortestExactForm) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {{0, "0"}, {3.8, "3.8"}, {-0.5, "-0.5"}, {1e21, "1e+21"}, {1e-7, "1e-7"},
               {123456.789, "123456.789"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.d), c.want);
  EXPECT_EQ(QuoteString("a\"\\\n\x01\u2028\xff"), R"("a\"\\\n\u0001\u2028\ufffd")");
  auto v = Parse(R"("\u00e9\ud83d\ude00\/")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Text(), "é😀/");
  // Plain runs around escapes, multi-byte and broken UTF-8 keep every byte in place.
  v = Parse("\"ab\\\"cd\\u0041é\xff xyz\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Text(), "ab\"cdAé\uFFFD xyz");
}

TEST(JsonTest, NullLeavesPlainMembersAndClearsOptionalOnes) {
  Sample s;
  s.id = "keep";
  s.iface = "ppp0";
  s.count = 5;
  ASSERT_TRUE(DecodeInto(R"({"id":null,"iface":null,"count":null,"raw":null})", s, Mode::kStrict));
  EXPECT_EQ(s.id, "keep");
  EXPECT_EQ(s.count, 5);
  EXPECT_FALSE(s.iface.has_value());
  EXPECT_EQ(s.raw.text, "null");  // present-but-null is kept apart from missing
  Sample t;
  ASSERT_TRUE(DecodeInto("null", t, Mode::kStrict));
  EXPECT_EQ(t.raw.text, "");
}

TEST(JsonTest, StrictDecodingRefusals) {
  struct Case {
    const char* text;
    const char* want_in_error;
  } cases[] = {
      {"", "empty input"},
      {"   ", "empty input"},
      {R"({"id":"a","bogus":1})", "unknown field \"bogus\""},
      {R"({"child":{"name":"a","x":1}})", "unknown field \"x\""},
      {R"({"id":1})", "cannot unmarshal number 1 into field \"id\" of type string"},
      {R"({"count":1.5})", "cannot unmarshal number 1.5 into field \"count\" of type int64"},
      {R"({"count":1e2})", "of type int64"},
      {R"({"count":9223372036854775808})", "of type int64"},
      {R"({"count":"5"})", "cannot unmarshal string"},
      {R"({"on":"true"})", "of type bool"},
      {R"({"items":{}})", "of type array"},
      {R"({"started":"yesterday"})", "parse time"},
      {R"({"id":"a"} x)", "after top-level value"},
      {R"({"id":"a")", "unexpected end"},
      {R"([1,2)", "unexpected end"},
      {R"({"id":"a\q"})", "invalid escape"},
      {"01", "after top-level value"},
      {"[1,]", "beginning of value"},
      {"\"a\tb\"", "control character"},
  };
  for (const auto& c : cases) {
    Sample s;
    Status st = DecodeInto(c.text, s, Mode::kStrict);
    ASSERT_FALSE(st) << c.text;
    EXPECT_NE(st.error().Text().find(c.want_in_error), std::string::npos)
        << c.text << " -> " << st.error().Text();
  }
}

TEST(JsonTest, LenientDecodingIgnoresUnknownKeysButNotWrongTypes) {
  auto s = Decode<Sample>(R"({"id":"a","future_key":{"deep":[1,2]},"count":3})", Mode::kLenient);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "a");
  EXPECT_EQ(s->count, 3);
  EXPECT_FALSE(Decode<Sample>(R"({"id":7})", Mode::kLenient));
}

TEST(JsonTest, ParserLimitsNestingAndParseFirstIgnoresTrailingText) {
  std::string deep(100000, '[');
  EXPECT_FALSE(Parse(deep));
  auto first = ParseFirst(R"({"request_id":"a"} trailing garbage)");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Find("request_id")->Text(), "a");
}

}  // namespace
}  // namespace base::json
