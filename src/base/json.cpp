/*
 * Reads and writes JSON, either token by token or through a Value tree. In a Reader, Peek names
 * the kind of the next value and the matching read method then consumes it, relying on that
 * answer. Containers are walked by a Begin call and repeated NextMember or NextItem calls until
 * one gives false, with the value read after each true. The Writer appends its output in the same
 * shape, and both keep a stack with an entry per open container to handle commas. Copy joins the
 * two without building a tree.
 */
#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/strings.h"

namespace base::json {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// The number is held as its text, so 1.10 or a 30-digit integer is written back as it was read.
Value Value::Number(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

// Searches from the back, so the last of several members with the same key wins: {"a":1,"a":2}
// gives 2 for "a". A value built as another kind has no members, which gives nullptr.
const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

namespace {

// Peek compares this with the number of open containers, which bounds the recursion of ReadValue,
// Skip and Copy: a value directly inside 512 containers is accepted, one inside 513 is refused.
constexpr int kMaxDepth = 512;

std::string describe(char c) {
  if (static_cast<unsigned char>(c) < 0x20) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", static_cast<unsigned char>(c));
    return buf;
  }
  return std::string("'") + c + "'";
}

// Per byte: 1 when it may stand in a string as itself (a run of them is a plain copy), 2 when
// the writer also copies it unchanged (not <, > or &, which it escapes).
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  // Bytes from 0x80 up keep 0, which sends both the reader and the writer to their UTF-8 checks
  // instead of the plain copy.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    if (c == '"' || c == '\\') continue;
    t[c] = (c == '<' || c == '>' || c == '&') ? 1 : 3;
  }
  return t;
}();

bool plainByte(unsigned char c) { return (kByteClass[c] & 1) != 0; }

// A byte that the writer copies into a string literal unchanged.
bool writtenAsIs(unsigned char c) { return (kByteClass[c] & 2) != 0; }

}  // namespace

base::Error Reader::Error(std::string what) const {
  return base::Error("json: " + what + " (offset " + std::to_string(pos_) + ")");
}

void Reader::skipSpace() {
  while (pos_ < s_.size() &&
         (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
    ++pos_;
  }
}

Status Reader::Begin() {
  skipSpace();
  if (pos_ >= s_.size()) return base::Error("json: empty input");
  return Ok();
}

Status Reader::End() {
  skipSpace();
  if (pos_ != s_.size()) return Error("invalid character after top-level value");
  return Ok();
}

// Consumes blanks but not the value. The kind follows from the first byte alone, so "t" promises a
// boolean before the rest of the word is checked.
Result<Value::Kind> Reader::Peek() {
  skipSpace();
  if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
  if (static_cast<int>(first_.size()) > kMaxDepth) return Error("exceeded max depth");
  char c = s_[pos_];
  switch (c) {
    case '{':
      return Value::Kind::kObject;
    case '[':
      return Value::Kind::kArray;
    case '"':
      return Value::Kind::kString;
    case 't':
    case 'f':
      return Value::Kind::kBool;
    case 'n':
      return Value::Kind::kNull;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return Value::Kind::kNumber;
      return Error("invalid character " + describe(c) + " looking for beginning of value");
  }
}

Status Reader::literal(std::string_view word) {
  if (s_.substr(pos_, word.size()) != word) {
    return Error("invalid literal, expected " + std::string(word));
  }
  pos_ += word.size();
  return Ok();
}

Status Reader::Null() { return literal("null"); }

// Call only after Peek has given kBool: the byte at pos_ is read without a bounds check, and
// anything but "t" is taken for false.
Result<bool> Reader::Bool() {
  const bool value = s_[pos_] == 't';
  RETURN_IF_ERROR(literal(value ? "true" : "false"));
  return value;
}

// Checks the JSON number grammar and gives the matching stretch of the input without converting
// it, so no range limit applies. -1.5e+3 passes through sign, integer, fraction and exponent in
// turn; "1." and "1e" fail for want of a digit.
Result<std::string_view> Reader::Number() {
  size_t start = pos_;
  if (s_[pos_] == '-') ++pos_;
  auto digits = [&] {
    size_t b = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ - b;
  };
  if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
  // A leading zero ends the integer part: of 012 only the 0 is taken, and 12 is left for the
  // caller's next step to refuse.
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (digits() == 0) {
    return Error("invalid number");
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return Error("invalid number: no digits after decimal point");
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (digits() == 0) return Error("invalid number: no digits in exponent");
  }
  return s_.substr(start, pos_ - start);
}

Result<unsigned> Reader::hex4() {
  if (pos_ + 4 > s_.size()) return Error("unexpected end of JSON input");
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = s_[pos_++];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return Error("invalid \\u escape");
  }
  return v;
}

// pos_ must be at the opening quote. The result is a view into the input when the string is plain
// ASCII without escapes, and otherwise into scratch, so it must be used or copied before scratch
// changes.
Result<std::string_view> Reader::String(std::string& scratch) {
  // Most strings are plain runs of ASCII: those are given as they stand in the text.
  size_t end = pos_ + 1;
  while (end < s_.size() && plainByte(static_cast<unsigned char>(s_[end]))) ++end;
  if (end < s_.size() && s_[end] == '"') {
    std::string_view plain = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    return plain;
  }
  scratch.clear();
  RETURN_IF_ERROR(decodeString(scratch));
  return std::string_view(scratch);
}

// Appends the decoded string to out and leaves pos_ past the closing quote. Raw control bytes are
// refused, while malformed UTF-8 and unpaired surrogates become U+FFFD and do not fail the
// document.
Status Reader::decodeString(std::string& out) {
  ++pos_;  // opening quote
  for (;;) {
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input in string");
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return Ok();
    }
    if (c < 0x20) return Error("invalid control character in string");
    if (c == '\\') {
      ++pos_;
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input in string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          ASSIGN_OR_RETURN(unsigned cp, hex4());
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            ASSIGN_OR_RETURN(unsigned lo, hex4());
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return Error("invalid escape character in string");
      }
      continue;
    }
    if (c < 0x80) {
      // A run of plain characters goes in at once.
      size_t end = pos_ + 1;
      while (end < s_.size() && plainByte(static_cast<unsigned char>(s_[end]))) ++end;
      out.append(s_.substr(pos_, end - pos_));
      pos_ = end;
      continue;
    }
    size_t before = pos_;
    bool valid;
    DecodeUtf8(s_, pos_, &valid);
    if (valid) {
      out.append(s_.substr(before, pos_ - before));
    } else {
      AppendUtf8(out, 0xFFFD);
    }
  }
}

Status Reader::BeginObject() {
  ++pos_;
  // The entry marks that nothing has been read in this container yet; the stack's size is also the
  // depth Peek checks.
  first_.push_back(1);
  return Ok();
}

// True means that key is set and pos_ is past the colon; the caller must then consume the value
// before calling again. False means that the closing brace was consumed and the object left the
// stack. key may point into scratch, so the next call can overwrite it.
Result<bool> Reader::NextMember(std::string& scratch, std::string_view& key) {
  skipSpace();
  if (first()) {
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      first_.pop_back();
      return false;
    }
    first() = 0;
  } else {
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
    if (s_[pos_] == '}') {
      ++pos_;
      first_.pop_back();
      return false;
    }
    if (s_[pos_] != ',') {
      return Error("invalid character " + describe(s_[pos_]) + " after object key:value pair");
    }
    ++pos_;
    skipSpace();
  }
  if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
  if (s_[pos_] != '"') {
    return Error("invalid character " + describe(s_[pos_]) + " looking for object key");
  }
  ASSIGN_OR_RETURN(key, String(scratch));
  skipSpace();
  if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
  if (s_[pos_] != ':') {
    return Error("invalid character " + describe(s_[pos_]) + " after object key");
  }
  ++pos_;
  return true;
}

Status Reader::BeginArray() {
  ++pos_;
  first_.push_back(1);
  return Ok();
}

// Only the separators are handled here; the element is left to the caller. After a comma the next
// byte is not looked at, so for [1,] the refusal comes from the caller's Peek, which finds ] where
// a value should begin.
Result<bool> Reader::NextItem() {
  skipSpace();
  if (first()) {
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      first_.pop_back();
      return false;
    }
    first() = 0;
    return true;
  }
  if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
  if (s_[pos_] == ',') {
    ++pos_;
    return true;
  }
  if (s_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  return Error("invalid character " + describe(s_[pos_]) + " after array element");
}

// Builds the tree by recursion, one call per nested value. Texts are copied out of the input, so
// the tree does not depend on it afterwards.
Result<Value> Reader::ReadValue() {
  ASSIGN_OR_RETURN(Value::Kind kind, Peek());
  switch (kind) {
    case Value::Kind::kNull:
      RETURN_IF_ERROR(Null());
      return Value::Null();
    case Value::Kind::kBool: {
      ASSIGN_OR_RETURN(bool b, Bool());
      return Value::Bool(b);
    }
    case Value::Kind::kNumber: {
      ASSIGN_OR_RETURN(std::string_view n, Number());
      return Value::Number(std::string(n));
    }
    case Value::Kind::kString: {
      std::string scratch;
      ASSIGN_OR_RETURN(std::string_view str, String(scratch));
      return Value::String(std::string(str));
    }
    case Value::Kind::kArray: {
      RETURN_IF_ERROR(BeginArray());
      Value arr = Value::Array();
      for (;;) {
        ASSIGN_OR_RETURN(bool more, NextItem());
        if (!more) return arr;
        ASSIGN_OR_RETURN(Value item, ReadValue());
        arr.Items().push_back(std::move(item));
      }
    }
    case Value::Kind::kObject: {
      RETURN_IF_ERROR(BeginObject());
      Value obj = Value::Object();
      std::string scratch;
      for (;;) {
        std::string_view key;
        ASSIGN_OR_RETURN(bool more, NextMember(scratch, key));
        if (!more) return obj;
        std::string name(key);
        ASSIGN_OR_RETURN(Value v, ReadValue());
        obj.Members().emplace_back(std::move(name), std::move(v));
      }
    }
  }
  return Value::Null();
}

// Takes the same path as ReadValue, and so finds the same syntax errors, but builds no tree.
Status Reader::Skip() {
  ASSIGN_OR_RETURN(Value::Kind kind, Peek());
  std::string scratch;
  switch (kind) {
    case Value::Kind::kNull:
      return Null();
    case Value::Kind::kBool: {
      auto b = Bool();
      return b ? Ok() : Status(b.error());
    }
    case Value::Kind::kNumber: {
      auto n = Number();
      return n ? Ok() : Status(n.error());
    }
    case Value::Kind::kString: {
      auto str = String(scratch);
      return str ? Ok() : Status(str.error());
    }
    case Value::Kind::kArray:
      RETURN_IF_ERROR(BeginArray());
      for (;;) {
        ASSIGN_OR_RETURN(bool more, NextItem());
        if (!more) return Ok();
        RETURN_IF_ERROR(Skip());
      }
    case Value::Kind::kObject:
      RETURN_IF_ERROR(BeginObject());
      for (;;) {
        std::string_view key;
        ASSIGN_OR_RETURN(bool more, NextMember(scratch, key));
        if (!more) return Ok();
        RETURN_IF_ERROR(Skip());
      }
  }
  return Ok();
}

Result<Value> Parse(std::string_view text) {
  Reader r(text);
  RETURN_IF_ERROR(r.Begin());
  ASSIGN_OR_RETURN(Value v, r.ReadValue());
  RETURN_IF_ERROR(r.End());
  return v;
}

// Leaves out the check by End, so whatever follows the first value is ignored: "1 x" gives 1,
// where Parse fails.
Result<Value> ParseFirst(std::string_view text) {
  Reader r(text);
  RETURN_IF_ERROR(r.Begin());
  return r.ReadValue();
}

// to_chars without a precision gives the shortest digits that read back as the same double.
// Exponents are used below 1e-6 and from 1e21 up: 0.000001 stays as it is, 1e21 becomes 1e+21.
// Zero is tested apart, as it would otherwise count as below 1e-6.
std::string FormatDouble(double d) {
  if (!std::isfinite(d)) return "null";  // JSON has no NaN or infinity
  char buf[64];
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" → "1e-7", as ordinary JSON writers do.
    size_t e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t pos = 0;
  while (pos < s.size()) {
    // A run of bytes that stand as themselves goes in at once.
    size_t end = pos;
    while (end < s.size() && writtenAsIs(static_cast<unsigned char>(s[end]))) ++end;
    if (end > pos) {
      out.append(s.data() + pos, end - pos);
      pos = end;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      ++pos;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          continue;
        default:
          break;
      }
      if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    size_t before = pos;
    bool valid;
    char32_t cp = DecodeUtf8(s, pos, &valid);
    if (!valid) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      // JSON allows these two separators unescaped, but JavaScript counts them as line
      // terminators.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(before, pos - before));
    }
  }
  out += '"';
}

// Writes the comma a value needs, so it must run before any output of that value. In [1,2] the
// first call only clears the flag and the second writes the comma; at the top level the stack is
// empty and nothing is written.
void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(std::int64_t n) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::Double(double d) {
  beforeValue();
  out_ += FormatDouble(d);
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
}

// The text goes out unchecked: it must be one complete JSON value, or the output around it breaks.
void Writer::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
}

void Writer::Value(const json::Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      Null();
      break;
    case Value::Kind::kBool:
      Bool(v.AsBool());
      break;
    case Value::Kind::kNumber:
      Raw(v.Text());
      break;
    case Value::Kind::kString:
      String(v.Text());
      break;
    case Value::Kind::kArray:
      BeginArray();
      for (const auto& item : v.Items()) Value(item);
      EndArray();
      break;
    case Value::Kind::kObject:
      BeginObject();
      for (const auto& [k, m] : v.Members()) {
        Key(k);
        Value(m);
      }
      EndObject();
      break;
  }
}

// Writes one value while reading it from r. Blanks between tokens are dropped, strings are decoded
// and escaped anew, and number texts are kept. On an error the part already written stays in the
// output with its containers open.
Status Writer::Copy(Reader& r) {
  ASSIGN_OR_RETURN(Value::Kind kind, r.Peek());
  std::string scratch;
  switch (kind) {
    case Value::Kind::kNull:
      RETURN_IF_ERROR(r.Null());
      Null();
      return Ok();
    case Value::Kind::kBool: {
      ASSIGN_OR_RETURN(bool b, r.Bool());
      Bool(b);
      return Ok();
    }
    case Value::Kind::kNumber: {
      ASSIGN_OR_RETURN(std::string_view n, r.Number());
      Raw(n);
      return Ok();
    }
    case Value::Kind::kString: {
      ASSIGN_OR_RETURN(std::string_view str, r.String(scratch));
      String(str);
      return Ok();
    }
    case Value::Kind::kArray:
      RETURN_IF_ERROR(r.BeginArray());
      BeginArray();
      for (;;) {
        ASSIGN_OR_RETURN(bool more, r.NextItem());
        if (!more) break;
        RETURN_IF_ERROR(Copy(r));
      }
      EndArray();
      return Ok();
    case Value::Kind::kObject:
      RETURN_IF_ERROR(r.BeginObject());
      BeginObject();
      for (;;) {
        std::string_view key;
        ASSIGN_OR_RETURN(bool more, r.NextMember(scratch, key));
        if (!more) break;
        Key(key);
        RETURN_IF_ERROR(Copy(r));
      }
      EndObject();
      return Ok();
  }
  return Ok();
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
}

// Needs an open object, as first_.back() is read unchecked. The comma between members is placed
// here, and after_key_ keeps the member's value from adding another.
void Writer::Key(std::string_view key) {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
}

void Writer::EndObject() {
  // Uncovers the enclosing container's flag, which was cleared before this object began, so the
  // next sibling gets its comma.
  first_.pop_back();
  out_ += '}';
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
}

void Writer::EndArray() {
  first_.pop_back();
  out_ += ']';
}

}  // namespace base::json
