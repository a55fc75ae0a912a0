#include "httpapi/response/response.h"

#include "httpapi/response/entity_tag.h"

namespace response {

net::Response WriteJSON(int status, std::string payload_json) {
  payload_json += '\n';
  return net::Response::Json(status, std::move(payload_json));
}

namespace {

void writeMetaOf(base::json::Writer& w, std::string_view request_id, const MetaNotes& notes) {
  w.Key("meta");
  w.BeginObject();
  if (notes.agent_unavailable) {
    w.Key("agent");
    w.String("unavailable");
  }
  if (notes.list) {
    w.Key("total");
    w.Int(notes.list->total);
    w.Key("matched");
    w.Int(notes.list->matched);
    w.Key("next_cursor");
    if (notes.list->next_cursor.empty()) {
      w.Null();
    } else {
      w.String(notes.list->next_cursor);
    }
  }
  w.Key("request_id");
  w.String(request_id);
  w.EndObject();
}

}  // namespace

std::string Envelope(std::string_view data_json, std::string_view request_id, MetaNotes notes) {
  base::json::Writer w;
  // The envelope's few bytes, the request id (escaped, at most 6 bytes a byte) and the newline
  // WriteJSON adds: a large payload is copied once.
  w.Reserve(data_json.size() + 6 * request_id.size() + 64);
  w.BeginObject();
  w.Key("data");
  // Inserted as it is, so data_json must already be one complete JSON value or the whole envelope
  // is malformed.
  w.Raw(data_json);
  writeMetaOf(w, request_id, notes);
  w.EndObject();
  return w.Take();
}

net::Response WriteData(const net::Request& r, std::string_view data_json, MetaNotes notes,
                        const base::Time& read_at) {
  if (r.method != "GET")
    return WriteJSON(200, Envelope(data_json, r.headers.Get("X-Request-ID"), notes));
  const std::string tag = DataTag(data_json, notes, read_at);
  return WriteTaggedData(r, data_json, std::move(notes), tag);
}

std::string DataTag(std::string_view data_json, const MetaNotes& notes, const base::Time& read_at) {
  std::string_view cursor = notes.list ? std::string_view(notes.list->next_cursor) : "";
  const std::string counts =
      notes.list ? std::to_string(notes.list->total) + "/" + std::to_string(notes.list->matched)
                 : "";
  // As the answer writes it: quoted, so that it matches whole values only.
  const std::string stamp = read_at.IsZero() ? "" : "\"" + read_at.Format() + "\"";
  return EntityTagLeavingOut(
      stamp, {data_json, notes.agent_unavailable ? "agent unavailable" : "", counts, cursor});
}

std::optional<net::Response> NotModified(const net::Request& r, const std::string& tag) {
  if (!NoneMatchHits(r.headers.Get("If-None-Match"), tag)) return std::nullopt;
  net::Response res;
  res.status = 304;
  res.headers.Set("ETag", tag);
  return res;
}

net::Response WriteTaggedData(const net::Request& r, std::string_view data_json, MetaNotes notes,
                              const std::string& tag) {
  if (auto not_modified = NotModified(r, tag)) return *std::move(not_modified);
  net::Response res = WriteJSON(200, Envelope(data_json, r.headers.Get("X-Request-ID"), notes));
  res.headers.Set("ETag", tag);
  return res;
}

net::Response writeError(int status, std::string_view code, std::string_view message) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.String(code);
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.EndObject();
  net::Response res = WriteJSON(status, w.Take());
  if (status == 503) res.headers.Set("Retry-After", std::to_string(kRetryAfterSeconds));
  return res;
}

net::Response ServerBusy() {
  return writeError(503, kServerBusy, "server busy: too many requests waiting");
}

net::Response writeAcceptedJob(const net::Request& r, std::string_view job_id) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("job_id");
  w.String(job_id);
  w.EndObject();
  return WriteJSON(202, Envelope(w.str(), r.headers.Get("X-Request-ID")));
}

}  // namespace response
