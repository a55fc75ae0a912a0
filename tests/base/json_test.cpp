/*
 * Checks the JSON layer from both sides: records described by field tables are encoded to exact
 * text, and text is decoded back in strict or lenient mode, with wrong input refused by a telling
 * error. Decoding can go straight from the text or through a parsed value tree, and the longest
 * test runs many texts through both ways to hold them to the same results. The sample records
 * exist to cover the member types and presence rules. The rest pins down number and string forms,
 * null handling and the nesting limit.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>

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

// Mixes plain, optional, list, nested and raw members under the different presence rules, so that
// a single record shows how each combination is written and read.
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
    // Built once, on the first call. The order of the entries is the order of the members in the
    // encoded text, so moving one changes the expected strings below.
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
  // With only id set, the members marked kOmitEmpty vanish. The unset iface is written as null by
  // its own rule, and names is null because it is an optional without one. The plain list items
  // has no unset state and gives []. The characters <, > and & are written as escapes.
  EXPECT_EQ(
      Encode(s),
      R"({"id":"\u003ca\u0026b\u003e","iface":null,"ratio":0,"on":false,"items":[],"names":null})");
  s.count = 9007199254740993;  // not representable as a double
  s.note = "x";
  s.iface = "ppp0";
  // The second argument is in nanoseconds: half a second, printed as .5 without trailing zeros.
  s.started = Time::FromUnix(1773187200, 500'000'000);
  s.ratio = 3.8;
  s.on = true;
  s.items = {{"a"}};
  // Set but empty gives [], where the unset optional above gave null; decoding has to keep the two
  // apart for the round trip to hold.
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
  // Encoding again compares the members in one step, and would show a count rounded through a
  // double, which would end in 992 instead of 993.
  EXPECT_EQ(Encode(*back), want);
  EXPECT_EQ(back->count, 9007199254740993);
}

TEST(JsonTest, FloatsAndStringsInShortestExactForm) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {{0, "0"},
               {3.8, "3.8"},
               {-0.5, "-0.5"},
               {1e21, "1e+21"},
               {1e-7, "1e-7"},
               {123456.789, "123456.789"},
               {0.1 + 0.2, "0.30000000000000004"}};
  // The shortest form is the fewest digits that read back as the same double: 3.8 needs two, while
  // 0.1 + 0.2 is not the double nearest to 0.3 and needs seventeen.
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.d), c.want);
  // U+2028 is escaped although it is valid text, and the lone byte \xff, which is not UTF-8, comes
  // out as the replacement character.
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
  // A null in place of the whole record is accepted and touches no member, so raw stays empty
  // instead of becoming "null".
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
  // Each case gets a new record and is matched on part of the error text. Integers are judged by
  // spelling as well as value: 1e2 is refused although it equals 100, and 9223372036854775808 is
  // one more than an int64 holds. The text 01 is read as the value 0 with a stray 1 behind it,
  // hence the complaint about what follows the top-level value.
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
  // A parser that recursed for each bracket without a limit could run out of stack here; the
  // nesting limit turns this into an ordinary error.
  std::string deep(100000, '[');
  EXPECT_FALSE(Parse(deep));
  auto first = ParseFirst(R"({"request_id":"a"} trailing garbage)");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Find("request_id")->Text(), "a");
}

// Adds what Sample lacks: a 32-bit and an unsigned 64-bit integer, a map and a list of larger
// records. The range checks can then be compared too: 2147483648 is one too many for small, and -1
// is below the range of big.
struct Wide {
  std::int32_t small = 0;
  std::uint64_t big = 0;
  std::map<std::string, std::int64_t> counts;
  std::vector<Sample> samples;
  static const Fields<Wide>& JsonFields() {
    static const Fields<Wide> f = {
        F("small", &Wide::small),
        F("big", &Wide::big),
        F("counts", &Wide::counts),
        F("samples", &Wide::samples),
    };
    return f;
  }
};

// The tree's way, which DecodeInto takes for its error texts.
template <class T>
Status decodeThroughTree(std::string_view text, T& out, Mode mode) {
  // A syntax error returns here before out is touched, so only a failure in DecodeValue can leave
  // the record partly changed.
  ASSIGN_OR_RETURN(Value v, Parse(text));
  return DecodeValue(v, out, mode);
}

// Reading straight from the text accepts exactly what the value tree accepts, with the same
// record; and DecodeInto gives what the tree gives: the same record, or the same error with the
// same partly decoded record.
TEST(JsonTest, DecodingStraightFromTheTextMatchesTheValueTree) {
  // Each text is tried on both records and in both modes, so the groups below describe the record
  // a text was written for. The key small, for example, is unknown to Sample: ignored in lenient
  // mode, refused in strict.
  const char* texts[] = {
      // accepted
      R"({"id":"a","count":3,"note":"n","iface":"ppp0","started":"2026-03-11T00:00:00.5Z",)"
      R"("ratio":-1.5e2,"on":true,"items":[{"name":"x"},{"name":"y"}],"names":["p","q"],)"
      R"("child":{"name":"c"},"raw":{"k":[1,"<",null,true,{"z":1.0}]}})",
      R"({"id":"esc\"aped\\ \u00e9 \ud83d\ude00 \ud800 <&>","note":"t\u0000ab\n"})",
      "{\"id\":\"caf\xc3\xa9 \xff bad utf-8\"}",
      R"(  {"iface":null,"child":null,"names":null,"items":null,"count":null,"on":null}  )",
      R"({"id":"first","id":"second","child":{"name":"a"},"child":{}})",
      R"({"raw":"text","unknown":{"deep":[1,2,{"x":null}]},"also":[]})",
      R"({"small":-2147483648,"big":18446744073709551615,"counts":{"a":1,"b":-2,"a":3}})",
      R"({"samples":[{"id":"s1","items":[]},{"id":"s2","raw":null}],"counts":null})",
      R"({"items":[],"names":[]})",
      "{}",
      "null",
      // refused: types
      R"({"count":"3"})",
      R"({"count":1.5})",
      R"({"count":1e3})",
      R"({"small":2147483648})",
      R"({"big":-1})",
      R"({"big":1.0})",
      R"({"ratio":"x"})",
      R"({"on":1})",
      R"({"started":"yesterday"})",
      R"({"started":5})",
      R"({"items":{}})",
      R"({"items":[{"name":5}]})",
      R"({"names":"p"})",
      R"({"counts":[]})",
      R"({"counts":{"a":"1"}})",
      R"({"id":"x","child":"c"})",
      R"(["not","an","object"])",
      R"("text")",
      // refused: syntax, including after what would decode
      R"({"id":"x","count":2,})",
      R"({"id":"x"} trailing)",
      R"({"id":"x","count":2,"on":tru})",
      R"({"id":"x","unknown":[1,2)",
      R"({"id":"x" "note":"y"})",
      R"({"id" "x"})",
      R"({id:"x"})",
      R"({"id":"x\q"})",
      R"({"id":"x\u12"})",
      "{\"id\":\"x\ty\"}",
      R"({"count":-})",
      R"({"count":01})",
      R"({"ratio":1.})",
      R"({"ratio":1e})",
      R"({"id":"x")",
      "",
      "   ",
  };
  std::string deep = R"({"unknown":)" + std::string(600, '[') + std::string(600, ']') + "}";
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  all.push_back(deep);
  // Starting from set members makes differences visible: a member the text leaves out must keep
  // its value, and one way resetting it while the other does not would go unseen if all began
  // empty.
  Sample start;
  start.id = "before";
  start.count = 7;
  start.iface = "keep";
  for (const std::string& text : all) {
    for (Mode mode : {Mode::kLenient, Mode::kStrict}) {
      Sample scanned = start, fast = start, tree = start;
      Status b = decodeThroughTree(text, tree, mode);
      // ScanInto is held to the same yes or no, and to the same record when the text is accepted.
      // What it leaves behind after a refusal is not compared; that stricter rule applies to
      // DecodeInto below.
      ASSERT_EQ(ScanInto(text, scanned, mode).has_value(), b.has_value()) << text;
      if (b) {
        EXPECT_EQ(Encode(scanned), Encode(tree)) << text;
      }
      Status a = DecodeInto(text, fast, mode);
      ASSERT_EQ(a.has_value(), b.has_value()) << text;
      if (!a) {
        EXPECT_EQ(a.error().Text(), b.error().Text()) << text;
      }
      // Runs after refusals too. For {"id":"x","count":2,} the tree way fails while parsing and
      // still holds "before" and 7, so DecodeInto must not show the x and 2 that it could have
      // read before reaching the stray comma.
      EXPECT_EQ(Encode(fast), Encode(tree)) << text;
      Wide wide_scanned, wide_fast, wide_tree;
      Status d = decodeThroughTree(text, wide_tree, mode);
      ASSERT_EQ(ScanInto(text, wide_scanned, mode).has_value(), d.has_value()) << text;
      if (d) {
        EXPECT_EQ(Encode(wide_scanned), Encode(wide_tree)) << text;
      }
      Status c = DecodeInto(text, wide_fast, mode);
      ASSERT_EQ(c.has_value(), d.has_value()) << text;
      if (!c) {
        EXPECT_EQ(c.error().Text(), d.error().Text()) << text;
      }
      EXPECT_EQ(Encode(wide_fast), Encode(wide_tree)) << text;
    }
  }
  // The accepted texts above are accepted, so the comparison covers both outcomes.
  Sample s;
  ASSERT_TRUE(DecodeInto(all[0], s, Mode::kStrict));
  // The raw member is written anew and not copied byte for byte: < becomes its escape, while 1.0
  // keeps its spelling.
  EXPECT_EQ(s.raw.text, R"({"k":[1,"\u003c",null,true,{"z":1.0}]})");
  EXPECT_EQ(s.ratio, -150);
  EXPECT_FALSE(DecodeInto(std::string(R"({"count":"3"})"), s, Mode::kLenient));
}

// Skipping an unknown member checks it as the tree would: its nesting is limited all the same.
TEST(JsonTest, ReaderSkipsUnknownMembersWithinTheNestingLimit) {
  Sample s;
  // The brackets are balanced, so depth alone decides: 512 arrays inside the object pass and 513
  // fail, which fixes the limit exactly.
  std::string ok = R"({"unknown":)" + std::string(512, '[') + std::string(512, ']') + "}";
  EXPECT_TRUE(DecodeInto(ok, s, Mode::kLenient));
  std::string deep = R"({"unknown":)" + std::string(513, '[') + std::string(513, ']') + "}";
  auto st = DecodeInto(deep, s, Mode::kLenient);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("exceeded max depth"), std::string::npos) << st.error().Text();
}

}  // namespace
}  // namespace base::json
