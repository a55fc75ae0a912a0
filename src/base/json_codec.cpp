#include "base/json_codec.h"

namespace base::json {

Error TypeError(const Value& v, std::string_view where, std::string_view type) {
  std::string what = std::string(v.KindName());
  if (v.kind() == Value::Kind::kNumber) what += " " + v.Text();
  std::string text = "json: cannot unmarshal " + what;
  if (!where.empty()) text += " into field \"" + std::string(where) + "\"";
  text += " of type " + std::string(type);
  return Error(text);
}

Status ReadInt64(const Value& v, std::int64_t& out, std::string_view where, std::string_view type,
                 std::int64_t min, std::int64_t max) {
  if (v.kind() != Value::Kind::kNumber) return TypeError(v, where, type);
  const std::string& t = v.Text();
  if (t.find_first_of(".eE") != std::string::npos) return TypeError(v, where, type);
  std::int64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || n < min || n > max) {
    return TypeError(v, where, type);
  }
  out = n;
  return Ok();
}

Status ReadUint64(const Value& v, std::uint64_t& out, std::string_view where) {
  if (v.kind() != Value::Kind::kNumber) return TypeError(v, where, "uint64");
  const std::string& t = v.Text();
  std::uint64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.find_first_of(".eE-") != std::string::npos || r.ec != std::errc() ||
      r.ptr != t.data() + t.size()) {
    return TypeError(v, where, "uint64");
  }
  out = n;
  return Ok();
}

Status Codec<double>::Read(const Value& v, double& out, Mode, std::string_view where) {
  if (v.IsNull()) return Ok();
  if (v.kind() != Value::Kind::kNumber) return TypeError(v, where, "float64");
  const std::string& t = v.Text();
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return TypeError(v, where, "float64");
  out = d;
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

}  // namespace base::json
