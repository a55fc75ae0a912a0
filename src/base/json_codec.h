// Records to and from JSON through one field table per record. A record type declares
//   static const base::json::Fields<T>& JsonFields();
// listing (key, member, presence) in output order; the same table drives encoding and decoding.
//
// Presence: kAlways writes the key every time; kOmitEmpty leaves it out when the value is empty
// (empty text, 0, false, absent optional, empty list); kNullWhenAbsent is for optional members
// and writes null when absent. Decoding: null leaves a plain member unchanged and makes an
// optional member absent. kStrict refuses unknown keys (API bodies); kLenient ignores them
// (stored records, agent answers). Type mismatches are errors in both modes.
//
// Every codec also describes the JSON it reads and writes as a JSON Schema (Codec<T>::Schema;
// SchemaOf), so that the API's document is drawn from the very tables that shape its bodies.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace base::json {

enum class Presence { kAlways, kOmitEmpty, kNullWhenAbsent };
enum class Mode { kStrict, kLenient };

// A JSON value kept as its encoded text, passed through undecoded. Empty text means "no value"
// (a missing member), which is distinct from the text "null".
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

template <class T>
struct Codec;

template <class T>
concept JsonRecord = requires {
  T::JsonFields();
};

Error TypeError(const Value& v, std::string_view where, std::string_view type);

// Why the reading straight from the text stopped; DecodeInto then reads the text again through a
// value tree for the full error text.
Error ScanError();

// One row of a field table: the key, when it may be left out, and the record's member it stands
// for with what to do with it. The member pointer is kept as bytes, and the operations (four, and
// the member's schema) are functions of the record and member types, shared by every row of that
// member type: a callable of its own per row would cost each table its own code, in every program
// that links it.
template <class T>
struct Field {
  std::string key;
  Presence presence;
  void (*write_fn)(const Field&, Writer&, const T&);
  bool (*is_empty_fn)(const Field&, const T&);
  Status (*read_fn)(const Field&, const Value&, T&, Mode);
  Status (*scan_fn)(const Field&, Reader&, T&, Mode);  // `read`, straight from the text
  void (*schema_fn)(Writer&);                           // the JSON Schema of the member's value
  alignas(std::max_align_t) unsigned char member[sizeof(int T::*)];

  void write(Writer& w, const T& rec) const { write_fn(*this, w, rec); }
  bool is_empty(const T& rec) const { return is_empty_fn(*this, rec); }
  Status read(const Value& v, T& rec, Mode mode) const { return read_fn(*this, v, rec, mode); }
  Status scan(Reader& r, T& rec, Mode mode) const { return scan_fn(*this, r, rec, mode); }
  void schema(Writer& w) const { schema_fn(w); }
};

template <class T>
using Fields = std::vector<Field<T>>;

// The operations of a row whose member has type M.
template <class T, class M>
struct FieldOf {
  static_assert(sizeof(M T::*) == sizeof(int T::*), "a data member pointer of another size");
  static M T::*Member(const Field<T>& f) {
    M T::*m;
    std::memcpy(&m, f.member, sizeof m);
    return m;
  }
  static void Write(const Field<T>& f, Writer& w, const T& rec) {
    Codec<M>::Write(w, rec.*Member(f));
  }
  static bool Empty(const Field<T>& f, const T& rec) { return Codec<M>::Empty(rec.*Member(f)); }
  static Status Read(const Field<T>& f, const Value& v, T& rec, Mode mode) {
    return Codec<M>::Read(v, rec.*Member(f), mode, f.key);
  }
  static Status Scan(const Field<T>& f, Reader& r, T& rec, Mode mode) {
    return Codec<M>::Scan(r, rec.*Member(f), mode);
  }
};

// One row of a field table.
template <class T, class M>
Field<T> F(std::string key, M T::*member, Presence presence = Presence::kAlways) {
  Field<T> f{std::move(key),
             presence,
             &FieldOf<T, M>::Write,
             &FieldOf<T, M>::Empty,
             &FieldOf<T, M>::Read,
             &FieldOf<T, M>::Scan,
             &Codec<M>::Schema,
             {}};
  std::memcpy(f.member, &member, sizeof member);
  return f;
}

// {"type": <type>} and, when given, {"format": <format>}: the schema of a plain value.
void WriteTypeSchema(Writer& w, std::string_view type, std::string_view format = "");

template <>
struct Codec<std::string> {
  static void Schema(Writer& w) { WriteTypeSchema(w, "string"); }
  static void Write(Writer& w, const std::string& s) { w.String(s); }
  static bool Empty(const std::string& s) { return s.empty(); }
  static Status Read(const Value& v, std::string& out, Mode, std::string_view where) {
    if (v.IsNull()) return Ok();
    if (v.kind() != Value::Kind::kString) return TypeError(v, where, "string");
    out = v.Text();
    return Ok();
  }
  static Status Scan(Reader& r, std::string& out, Mode) {
    ASSIGN_OR_RETURN(Value::Kind kind, r.Peek());
    if (kind == Value::Kind::kNull) return r.Null();
    if (kind != Value::Kind::kString) return ScanError();
    ASSIGN_OR_RETURN(std::string_view text, r.String(out));
    // The view is either `out` itself (an escaped string decoded there) or the source text.
    if (text.data() != out.data()) out.assign(text);
    return Ok();
  }
};

template <>
struct Codec<bool> {
  static void Schema(Writer& w) { WriteTypeSchema(w, "boolean"); }
  static void Write(Writer& w, bool b) { w.Bool(b); }
  static bool Empty(bool b) { return !b; }
  static Status Read(const Value& v, bool& out, Mode, std::string_view where) {
    if (v.IsNull()) return Ok();
    if (v.kind() != Value::Kind::kBool) return TypeError(v, where, "bool");
    out = v.AsBool();
    return Ok();
  }
  static Status Scan(Reader& r, bool& out, Mode) {
    ASSIGN_OR_RETURN(Value::Kind kind, r.Peek());
    if (kind == Value::Kind::kNull) return r.Null();
    if (kind != Value::Kind::kBool) return ScanError();
    ASSIGN_OR_RETURN(out, r.Bool());
    return Ok();
  }
};

Status ReadInt64(const Value& v, std::int64_t& out, std::string_view where, std::string_view type,
                 std::int64_t min, std::int64_t max);
// A number's text as an integer in [min, max] (no fraction, no exponent); false otherwise.
bool Int64FromText(std::string_view text, std::int64_t& out, std::int64_t min, std::int64_t max);
bool Uint64FromText(std::string_view text, std::uint64_t& out);
bool DoubleFromText(std::string_view text, double& out);
// The next value's number text; fails (ScanError) for another kind. Null gives "".
Result<std::string_view> ScanNumberOrNull(Reader& r);

template <class I>
requires(std::is_integral_v<I>&& std::is_signed_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
  static void Schema(Writer& w) {
    WriteTypeSchema(w, "integer", sizeof(I) == 8 ? "int64" : "int32");
  }
  static void Write(Writer& w, I n) { w.Int(n); }
  static bool Empty(I n) { return n == 0; }
  static Status Read(const Value& v, I& out, Mode, std::string_view where) {
    if (v.IsNull()) return Ok();
    std::int64_t n = 0;
    RETURN_IF_ERROR(ReadInt64(v, n, where, sizeof(I) == 8 ? "int64" : "int",
                              std::numeric_limits<I>::min(), std::numeric_limits<I>::max()));
    out = static_cast<I>(n);
    return Ok();
  }
  static Status Scan(Reader& r, I& out, Mode) {
    ASSIGN_OR_RETURN(std::string_view text, ScanNumberOrNull(r));
    if (text.empty()) return Ok();
    std::int64_t n = 0;
    if (!Int64FromText(text, n, std::numeric_limits<I>::min(), std::numeric_limits<I>::max())) {
      return ScanError();
    }
    out = static_cast<I>(n);
    return Ok();
  }
};

Status ReadUint64(const Value& v, std::uint64_t& out, std::string_view where);

template <>
struct Codec<std::uint64_t> {
  static void Schema(Writer& w) { WriteTypeSchema(w, "integer", "uint64"); }
  static void Write(Writer& w, std::uint64_t n) { w.Raw(std::to_string(n)); }
  static bool Empty(std::uint64_t n) { return n == 0; }
  static Status Read(const Value& v, std::uint64_t& out, Mode, std::string_view where) {
    if (v.IsNull()) return Ok();
    return ReadUint64(v, out, where);
  }
  static Status Scan(Reader& r, std::uint64_t& out, Mode) {
    ASSIGN_OR_RETURN(std::string_view text, ScanNumberOrNull(r));
    if (!text.empty() && !Uint64FromText(text, out)) return ScanError();
    return Ok();
  }
};

template <>
struct Codec<double> {
  static void Schema(Writer& w) { WriteTypeSchema(w, "number", "double"); }
  static void Write(Writer& w, double d) { w.Double(d); }
  static bool Empty(double d) { return d == 0; }
  static Status Read(const Value& v, double& out, Mode, std::string_view where);
  static Status Scan(Reader& r, double& out, Mode) {
    ASSIGN_OR_RETURN(std::string_view text, ScanNumberOrNull(r));
    if (!text.empty() && !DoubleFromText(text, out)) return ScanError();
    return Ok();
  }
};

template <>
struct Codec<Time> {
  static void Schema(Writer& w) { WriteTypeSchema(w, "string", "date-time"); }
  static void Write(Writer& w, const Time& t) { w.String(t.Format()); }
  static bool Empty(const Time& t) { return t.IsZero(); }
  static Status Read(const Value& v, Time& out, Mode, std::string_view where);
  static Status Scan(Reader& r, Time& out, Mode);
};

template <>
struct Codec<RawJson> {
  // Any JSON value.
  static void Schema(Writer& w) {
    w.BeginObject();
    w.EndObject();
  }
  static void Write(Writer& w, const RawJson& r) {
    if (r.text.empty()) {
      w.Null();
    } else {
      w.Raw(r.text);
    }
  }
  static bool Empty(const RawJson& r) { return r.text.empty(); }
  static Status Read(const Value& v, RawJson& out, Mode, std::string_view) {
    Writer w;
    w.Value(v);
    out.text = w.Take();
    return Ok();
  }
  static Status Scan(Reader& r, RawJson& out, Mode) {
    Writer w;
    RETURN_IF_ERROR(w.Copy(r));
    out.text = w.Take();
    return Ok();
  }
};

template <class U>
struct Codec<std::optional<U>> {
  // The value's schema, or null.
  static void Schema(Writer& w) {
    w.BeginObject();
    w.Key("anyOf");
    w.BeginArray();
    Codec<U>::Schema(w);
    WriteTypeSchema(w, "null");
    w.EndArray();
    w.EndObject();
  }
  static void Write(Writer& w, const std::optional<U>& o) {
    if (o) {
      Codec<U>::Write(w, *o);
    } else {
      w.Null();
    }
  }
  static bool Empty(const std::optional<U>& o) { return !o.has_value(); }
  static Status Read(const Value& v, std::optional<U>& out, Mode mode, std::string_view where) {
    if (v.IsNull()) {
      out.reset();
      return Ok();
    }
    U inner{};
    RETURN_IF_ERROR(Codec<U>::Read(v, inner, mode, where));
    out = std::move(inner);
    return Ok();
  }
  static Status Scan(Reader& r, std::optional<U>& out, Mode mode) {
    ASSIGN_OR_RETURN(Value::Kind kind, r.Peek());
    if (kind == Value::Kind::kNull) {
      out.reset();
      return r.Null();
    }
    U inner{};
    RETURN_IF_ERROR(Codec<U>::Scan(r, inner, mode));
    out = std::move(inner);
    return Ok();
  }
};

template <class U>
struct Codec<std::vector<U>> {
  static void Schema(Writer& w) {
    w.BeginObject();
    w.Key("type");
    w.String("array");
    w.Key("items");
    Codec<U>::Schema(w);
    w.EndObject();
  }
  static void Write(Writer& w, const std::vector<U>& items) {
    w.BeginArray();
    for (const auto& item : items) Codec<U>::Write(w, item);
    w.EndArray();
  }
  static bool Empty(const std::vector<U>& items) { return items.empty(); }
  static Status Read(const Value& v, std::vector<U>& out, Mode mode, std::string_view where) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (v.kind() != Value::Kind::kArray) return TypeError(v, where, "array");
    std::vector<U> items(v.Items().size());
    for (size_t i = 0; i < items.size(); ++i) {
      RETURN_IF_ERROR(Codec<U>::Read(v.Items()[i], items[i], mode, where));
    }
    out = std::move(items);
    return Ok();
  }
  static Status Scan(Reader& r, std::vector<U>& out, Mode mode) {
    ASSIGN_OR_RETURN(Value::Kind kind, r.Peek());
    if (kind == Value::Kind::kNull) {
      out.clear();
      return r.Null();
    }
    if (kind != Value::Kind::kArray) return ScanError();
    std::vector<U> items;
    RETURN_IF_ERROR(r.BeginArray());
    for (;;) {
      ASSIGN_OR_RETURN(bool more, r.NextItem());
      if (!more) break;
      items.emplace_back();
      RETURN_IF_ERROR(Codec<U>::Scan(r, items.back(), mode));
    }
    out = std::move(items);
    return Ok();
  }
};

// Text-keyed maps are written with their keys in ascending byte order.
template <class U>
struct Codec<std::map<std::string, U>> {
  static void Schema(Writer& w) {
    w.BeginObject();
    w.Key("type");
    w.String("object");
    w.Key("additionalProperties");
    Codec<U>::Schema(w);
    w.EndObject();
  }
  static void Write(Writer& w, const std::map<std::string, U>& m) {
    w.BeginObject();
    for (const auto& [k, item] : m) {
      w.Key(k);
      Codec<U>::Write(w, item);
    }
    w.EndObject();
  }
  static bool Empty(const std::map<std::string, U>& m) { return m.empty(); }
  static Status Read(const Value& v, std::map<std::string, U>& out, Mode mode,
                     std::string_view where) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (v.kind() != Value::Kind::kObject) return TypeError(v, where, "object");
    std::map<std::string, U> m;
    for (const auto& [k, item] : v.Members()) {
      RETURN_IF_ERROR(Codec<U>::Read(item, m[k], mode, where));
    }
    out = std::move(m);
    return Ok();
  }
  static Status Scan(Reader& r, std::map<std::string, U>& out, Mode mode) {
    ASSIGN_OR_RETURN(Value::Kind kind, r.Peek());
    if (kind == Value::Kind::kNull) {
      out.clear();
      return r.Null();
    }
    if (kind != Value::Kind::kObject) return ScanError();
    std::map<std::string, U> m;
    std::string scratch;
    RETURN_IF_ERROR(r.BeginObject());
    for (;;) {
      std::string_view key;
      ASSIGN_OR_RETURN(bool more, r.NextMember(scratch, key));
      if (!more) break;
      RETURN_IF_ERROR(Codec<U>::Scan(r, m[std::string(key)], mode));
    }
    out = std::move(m);
    return Ok();
  }
};

template <JsonRecord T>
struct Codec<T> {
  // An object with a property per field; the keys always written are required.
  static void Schema(Writer& w) {
    w.BeginObject();
    w.Key("type");
    w.String("object");
    w.Key("properties");
    w.BeginObject();
    for (const auto& f : T::JsonFields()) {
      w.Key(f.key);
      f.schema(w);
    }
    w.EndObject();
    w.Key("required");
    w.BeginArray();
    for (const auto& f : T::JsonFields()) {
      if (f.presence != Presence::kOmitEmpty) w.String(f.key);
    }
    w.EndArray();
    w.EndObject();
  }
  static void Write(Writer& w, const T& rec) {
    w.BeginObject();
    for (const auto& f : T::JsonFields()) {
      if (f.presence == Presence::kOmitEmpty && f.is_empty(rec)) continue;
      w.Key(f.key);
      f.write(w, rec);
    }
    w.EndObject();
  }
  // A record is never "empty" for omission; absent nested records are optionals.
  static bool Empty(const T&) { return false; }
  static Status Read(const Value& v, T& rec, Mode mode, std::string_view where) {
    if (v.IsNull()) return Ok();
    if (v.kind() != Value::Kind::kObject) return TypeError(v, where, "object");
    const auto& fields = T::JsonFields();
    for (const auto& [key, member] : v.Members()) {
      const Field<T>* field = nullptr;
      for (const auto& f : fields) {
        if (f.key == key) {
          field = &f;
          break;
        }
      }
      if (field == nullptr) {
        if (mode == Mode::kStrict) return Error("json: unknown field \"" + key + "\"");
        continue;
      }
      RETURN_IF_ERROR(field->read(member, rec, mode));
    }
    return Ok();
  }
  static Status Scan(Reader& r, T& rec, Mode mode) {
    ASSIGN_OR_RETURN(Value::Kind kind, r.Peek());
    if (kind == Value::Kind::kNull) return r.Null();
    if (kind != Value::Kind::kObject) return ScanError();
    const auto& fields = T::JsonFields();
    std::string scratch;
    size_t next = 0;  // members mostly come in table order: try the one after the last match
    RETURN_IF_ERROR(r.BeginObject());
    for (;;) {
      std::string_view key;
      ASSIGN_OR_RETURN(bool more, r.NextMember(scratch, key));
      if (!more) return Ok();
      const Field<T>* field = nullptr;
      if (next < fields.size() && fields[next].key == key) {
        field = &fields[next];
      } else {
        for (const auto& f : fields) {
          if (f.key == key) {
            field = &f;
            break;
          }
        }
      }
      if (field == nullptr) {
        if (mode == Mode::kStrict) return ScanError();
        RETURN_IF_ERROR(r.Skip());
        continue;
      }
      next = static_cast<size_t>(field - fields.data()) + 1;
      RETURN_IF_ERROR(field->scan(r, rec, mode));
    }
  }
};

// The JSON Schema of the values of T, as compact JSON.
template <class T>
std::string SchemaOf() {
  Writer w;
  Codec<T>::Schema(w);
  return w.Take();
}

// The compact JSON text of a value.
template <class T>
std::string Encode(const T& v) {
  Writer w;
  Codec<T>::Write(w, v);
  return w.Take();
}

template <class T>
Status DecodeValue(const Value& v, T& out, Mode mode) {
  return Codec<T>::Read(v, out, mode, "");
}

// Reads text holding exactly one JSON value straight into `out`, without a value tree. It
// succeeds exactly when decoding through the tree does, with the same result; a failure has no
// readable text (ScanError) and may leave `out` partly changed.
template <class T>
Status ScanInto(std::string_view text, T& out, Mode mode) {
  Reader r(text);
  RETURN_IF_ERROR(r.Begin());
  RETURN_IF_ERROR(Codec<T>::Scan(r, out, mode));
  return r.End();
}

// Decodes text holding exactly one JSON value into `out` (members not in the text keep their
// current values).
//
// The text is read by ScanInto into a copy of `out`, which replaces `out` when all went well. A
// failure is read again through the value tree, for the error text (and the partly decoded
// `out`) that the tree gives.
template <class T>
Status DecodeInto(std::string_view text, T& out, Mode mode) {
  {
    T scanned = out;
    if (ScanInto(text, scanned, mode)) {
      out = std::move(scanned);
      return Ok();
    }
  }
  ASSIGN_OR_RETURN(Value v, Parse(text));
  return DecodeValue(v, out, mode);
}

template <class T>
Result<T> Decode(std::string_view text, Mode mode) {
  T out{};
  RETURN_IF_ERROR(DecodeInto(text, out, mode));
  return out;
}

}  // namespace base::json
