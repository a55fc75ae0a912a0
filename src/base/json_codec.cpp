#include "base/json_codec.h"

namespace base::json {

void WriteTypeSchema(Writer& w, std::string_view type, std::string_view format) {
  w.BeginObject();
  w.Key("type");
  w.String(type);
  if (!format.empty()) {
    w.Key("format");
    w.String(format);
  }
  w.EndObject();
}

// Only numbers show their source text: 300 for an 8-bit field "n" gives: json: cannot unmarshal
// number 300 into field "n" of type int.
Error TypeError(const Value& v, std::string_view where, std::string_view type) {
  std::string what = std::string(v.KindName());
  if (v.kind() == Value::Kind::kNumber) what += " " + v.Text();
  std::string text = "json: cannot unmarshal " + what;
  if (!where.empty()) text += " into field \"" + std::string(where) + "\"";
  text += " of type " + std::string(type);
  return Error(text);
}

bool Int64FromText(std::string_view t, std::int64_t& out, std::int64_t min, std::int64_t max) {
  if (t.find_first_of(".eE") != std::string_view::npos) return false;
  std::int64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  // Overflow sets ec, and a partial parse leaves ptr short of the end. `out` is assigned only
  // after every check, so a failure keeps the old value.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || n < min || n > max) return false;
  out = n;
  return true;
}

bool Uint64FromText(std::string_view t, std::uint64_t& out) {
  std::uint64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.find_first_of(".eE-") != std::string_view::npos || r.ec != std::errc() ||
      r.ptr != t.data() + t.size()) {
    return false;
  }
  out = n;
  return true;
}

bool DoubleFromText(std::string_view t, double& out) {
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  out = d;
  return true;
}

Error ScanError() {
  static const Error kScan("json: value does not fit its member");
  return kScan;
}

// Empty text can stand for null because a JSON number has at least one digit; callers then leave
// their member unchanged.
Result<std::string_view> ScanNumberOrNull(Reader& r) {
  ASSIGN_OR_RETURN(Value::Kind kind, r.Peek());
  if (kind == Value::Kind::kNull) {
    RETURN_IF_ERROR(r.Null());
    return std::string_view();
  }
  if (kind != Value::Kind::kNumber) return ScanError();
  return r.Number();
}

Status ReadInt64(const Value& v, std::int64_t& out, std::string_view where, std::string_view type,
                 std::int64_t min, std::int64_t max) {
  // Null fails here too, so callers must handle it first.
  if (v.kind() != Value::Kind::kNumber || !Int64FromText(v.Text(), out, min, max)) {
    return TypeError(v, where, type);
  }
  return Ok();
}

Status ReadUint64(const Value& v, std::uint64_t& out, std::string_view where) {
  if (v.kind() != Value::Kind::kNumber || !Uint64FromText(v.Text(), out)) {
    return TypeError(v, where, "uint64");
  }
  return Ok();
}

Status Codec<double>::Read(const Value& v, double& out, Mode, std::string_view where) {
  if (v.IsNull()) return Ok();
  if (v.kind() != Value::Kind::kNumber || !DoubleFromText(v.Text(), out)) {
    return TypeError(v, where, "float64");
  }
  return Ok();
}

Status Codec<Time>::Read(const Value& v, Time& out, Mode, std::string_view where) {
  if (v.IsNull()) return Ok();
  if (v.kind() != Value::Kind::kString) return TypeError(v, where, "time");
  auto t = Time::Parse(v.Text());
  if (!t) {
    std::string prefix = "json: field";
    if (!where.empty()) prefix += " \"" + std::string(where) + "\"";
    return Wrap(prefix, t.error());
  }
  out = *t;
  return Ok();
}

Status Codec<Time>::Scan(Reader& r, Time& out, Mode) {
  ASSIGN_OR_RETURN(Value::Kind kind, r.Peek());
  if (kind == Value::Kind::kNull) return r.Null();
  if (kind != Value::Kind::kString) return ScanError();
  // Must outlive `text`, which points into it when the string holds escapes.
  std::string scratch;
  ASSIGN_OR_RETURN(std::string_view text, r.String(scratch));
  auto t = Time::Parse(text);
  if (!t) return ScanError();
  out = *t;
  return Ok();
}

}  // namespace base::json
