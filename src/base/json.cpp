#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/strings.h"

namespace base::json {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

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

const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

namespace {

constexpr int kMaxDepth = 512;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> ParseValue(int depth) {
    SkipSpace();
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
    if (depth > kMaxDepth) return Error("exceeded max depth");
    char c = s_[pos_];
    switch (c) {
      case '{': return ParseObject(depth);
      case '[': return ParseArray(depth);
      case '"': {
        ASSIGN_OR_RETURN(std::string str, ParseString());
        return Value::String(std::move(str));
      }
      case 't': return Literal("true", Value::Bool(true));
      case 'f': return Literal("false", Value::Bool(false));
      case 'n': return Literal("null", Value::Null());
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
        return Error("invalid character " + Describe(c) + " looking for beginning of value");
    }
  }

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  size_t pos() const { return pos_; }

  base::Error Error(std::string what) const {
    return base::Error("json: " + what + " (offset " + std::to_string(pos_) + ")");
  }

 private:
  static std::string Describe(char c) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "'\\x%02x'", static_cast<unsigned char>(c));
      return buf;
    }
    return std::string("'") + c + "'";
  }

  Result<Value> Literal(std::string_view word, Value v) {
    if (s_.substr(pos_, word.size()) != word) {
      return Error("invalid literal, expected " + std::string(word));
    }
    pos_ += word.size();
    return v;
  }

  Result<Value> ParseNumber() {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      size_t b = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - b;
    };
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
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
    return Value::Number(std::string(s_.substr(start, pos_ - start)));
  }

  Result<unsigned> Hex4() {
    if (pos_ + 4 > s_.size()) return Error("unexpected end of JSON input");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return Error("invalid \\u escape");
    }
    return v;
  }

  Result<std::string> ParseString() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input in string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return Error("invalid control character in string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Error("unexpected end of JSON input in string");
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            ASSIGN_OR_RETURN(unsigned cp, Hex4());
            if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
              size_t save = pos_;
              pos_ += 2;
              ASSIGN_OR_RETURN(unsigned lo, Hex4());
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
        while (end < s_.size()) {
          const auto d = static_cast<unsigned char>(s_[end]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++end;
        }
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

  Result<Value> ParseArray(int depth) {
    ++pos_;
    Value arr = Value::Array();
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return arr;
    }
    for (;;) {
      ASSIGN_OR_RETURN(Value item, ParseValue(depth + 1));
      arr.Items().push_back(std::move(item));
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      return Error("invalid character " + Describe(s_[pos_]) + " after array element");
    }
  }

  Result<Value> ParseObject(int depth) {
    ++pos_;
    Value obj = Value::Object();
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] != '"') {
        return Error("invalid character " + Describe(s_[pos_]) + " looking for object key");
      }
      ASSIGN_OR_RETURN(std::string key, ParseString());
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] != ':') {
        return Error("invalid character " + Describe(s_[pos_]) + " after object key");
      }
      ++pos_;
      ASSIGN_OR_RETURN(Value v, ParseValue(depth + 1));
      obj.Members().emplace_back(std::move(key), std::move(v));
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return obj;
      }
      return Error("invalid character " + Describe(s_[pos_]) + " after object key:value pair");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  Parser p(text);
  p.SkipSpace();
  if (p.pos() >= text.size()) return base::Error("json: empty input");
  ASSIGN_OR_RETURN(Value v, p.ParseValue(0));
  p.SkipSpace();
  if (p.pos() != text.size()) return p.Error("invalid character after top-level value");
  return v;
}

Result<Value> ParseFirst(std::string_view text) {
  Parser p(text);
  p.SkipSpace();
  if (p.pos() >= text.size()) return base::Error("json: empty input");
  return p.ParseValue(0);
}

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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t pos = 0;
  while (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      ++pos;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          continue;
        default: break;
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
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(before, pos - before));
    }
  }
  out += '"';
  return out;
}

void Writer::BeforeValue() {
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
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(std::int64_t n) {
  BeforeValue();
  out_ += std::to_string(n);
}

void Writer::Double(double d) {
  BeforeValue();
  out_ += FormatDouble(d);
}

void Writer::String(std::string_view s) {
  BeforeValue();
  out_ += QuoteString(s);
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

void Writer::Value(const json::Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: Null(); break;
    case Value::Kind::kBool: Bool(v.AsBool()); break;
    case Value::Kind::kNumber: Raw(v.Text()); break;
    case Value::Kind::kString: String(v.Text()); break;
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

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
}

void Writer::Key(std::string_view key) {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  out_ += QuoteString(key);
  out_ += ':';
  after_key_ = true;
}

void Writer::EndObject() {
  first_.pop_back();
  out_ += '}';
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
}

void Writer::EndArray() {
  first_.pop_back();
  out_ += ']';
}

}  // namespace base::json
