// JSON text: a parsed value tree (numbers kept as their exact source text, object members in
// source order) and a compact writer that escapes <, > and & and writes floats in the shortest
// form that reads back to the same double.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base::json {

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Number(std::string text);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::vector<std::pair<std::string, Value>> members = {});

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool AsBool() const { return bool_; }
  // The number's source text, or the string's decoded content.
  const std::string& Text() const { return text_; }
  const std::vector<Value>& Items() const { return items_; }
  std::vector<Value>& Items() { return items_; }
  const std::vector<std::pair<std::string, Value>>& Members() const { return members_; }
  std::vector<std::pair<std::string, Value>>& Members() { return members_; }
  // The last member with this key, or null when there is none.
  const Value* Find(std::string_view key) const;

  // "null", "boolean", "number", "string", "array", "object".
  std::string_view KindName() const;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

// A pull reader over one JSON text, with the grammar, depth limit and error texts of Parse, which
// is built on it. The codec decodes records straight from it without a value tree. Use:
// Begin(), then Peek() and the call for that kind (objects: BeginObject(), then NextMember()
// before each member's value until it gives false; arrays alike), then End(). Views it gives
// point into the text or into the caller's scratch string.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Before the top-level value: fails on a text of white space only.
  Status Begin();
  // After the top-level value: only white space may follow.
  Status End();
  // The kind of the next value, not consumed.
  Result<Value::Kind> Peek();
  Status Null();
  Result<bool> Bool();
  // The number's source text.
  Result<std::string_view> Number();
  // The string's content: a view into the text when it holds no escape, else into `scratch`.
  Result<std::string_view> String(std::string& scratch);
  Status BeginObject();
  // False at the object's end; otherwise the next member's key (see String), its value next.
  Result<bool> NextMember(std::string& scratch, std::string_view& key);
  Status BeginArray();
  // False at the array's end; otherwise an item follows.
  Result<bool> NextItem();
  // The next value as a tree.
  Result<json::Value> ReadValue();
  // Reads past the next value, checking it as ReadValue would.
  Status Skip();

  // "json: <what> (offset <position>)".
  base::Error Error(std::string what) const;

 private:
  void skipSpace();
  Status literal(std::string_view word);
  Result<unsigned> hex4();
  Status decodeString(std::string& out);
  // Whether the container being read is still before its first element.
  char& first() { return first_.back(); }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<char> first_;  // per open container: still before its first element
};

// Parses text that holds exactly one JSON value (white space around it allowed).
Result<Value> Parse(std::string_view text);
// Parses the first JSON value of `text` and ignores whatever follows it.
Result<Value> ParseFirst(std::string_view text);

// Compact JSON output. Keys and values are written in call order; commas are placed for you.
class Writer {
 public:
  void Null();
  void Bool(bool b);
  void Int(std::int64_t n);
  void Double(double d);
  void String(std::string_view s);
  // Writes an already encoded JSON text unchanged.
  void Raw(std::string_view json);
  void Value(const json::Value& v);
  // Writes the reader's next value as Value would write its tree.
  Status Copy(Reader& r);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  // Room for `bytes` of output, so that a large text grows without copies.
  void Reserve(size_t bytes) { out_.reserve(bytes); }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

// The JSON string literal of `s`, quotes included.
std::string QuoteString(std::string_view s);
// Appends the JSON string literal of `s` to `out`.
void AppendQuoted(std::string& out, std::string_view s);
// Shortest round-trip text of a double, in the fixed form for ordinary magnitudes.
std::string FormatDouble(double d);

}  // namespace base::json
