// The API's answers: the success envelope {"data":…,"meta":{"request_id":…}}, the error envelope
// {"error":{"code":…,"message":…}}, and the strict reader of request bodies. Every answer is
// compact JSON with <, > and & escaped, followed by one newline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_codec.h"
#include "base/result.h"
#include "base/time.h"
#include "net/http.h"

namespace response {

// Error codes of the API.
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kNodeExists = "node_exists";
inline constexpr std::string_view kNodeNotFound = "node_not_found";
inline constexpr std::string_view kNATRuleNotFound = "nat_rule_not_found";
inline constexpr std::string_view kVersionMismatch = "version_mismatch";
inline constexpr std::string_view kStorageError = "storage_error";
inline constexpr std::string_view kAgentError = "agent_error";
inline constexpr std::string_view kImportFailed = "import_failed";
// 409: the request conflicts with a change that waits for confirmation.
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kHistoryNotFound = "history_not_found";
// A configuration document refused by a restore; the error also lists its problems.
inline constexpr std::string_view kInvalidDocument = "invalid_document";
// Named API tokens: a name already taken, no such token, the last admin token of several.
inline constexpr std::string_view kTokenExists = "token_exists";
inline constexpr std::string_view kTokenNotFound = "token_not_found";
inline constexpr std::string_view kLastAdminToken = "last_admin_token";
// Refusals of the request guard: no token in force (401), a role below the route's or a request
// a browser page could forge (403), too many failed tokens from one address (429).
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kTooManyRequests = "too_many_requests";
// Refusals for load, 503 with "Retry-After": the agent is busy or stalled and the route has no
// stored side to show; the server has too many requests waiting.
inline constexpr std::string_view kAgentBusy = "agent_busy";
inline constexpr std::string_view kServerBusy = "server_busy";
// Seconds a client is asked to wait before it tries a refused request again.
inline constexpr int kRetryAfterSeconds = 1;

// "Content-Type: application/json", the status, then `payload_json` and a newline.
net::Response WriteJSON(int status, std::string payload_json);
// What the success envelope's `meta` says besides the request id.
// A page of a longer list: "total" rows, "matched" by the search, and "next_cursor" (null on
// the last page).
struct ListCounts {
  std::int64_t total = 0;
  std::int64_t matched = 0;
  std::string next_cursor;
};
struct MetaNotes {
  bool agent_unavailable = false;  // "agent": "unavailable": the answer lacks the agent's part
  std::optional<ListCounts> list;
};
// The success envelope around an encoded payload.
std::string Envelope(std::string_view data_json, std::string_view request_id, MetaNotes notes = {});
// 200 with the success envelope; the request id comes from the "X-Request-ID" header. A GET's
// answer carries an ETag (see entity_tag.h), and is 304 without a body when If-None-Match
// names it. `read_at`, when not zero, is the read time stamped on the live records of the
// answer (their updated_at and last seen): the tag leaves it out, so that an answer that
// differs from the last one in that stamp alone still revalidates.
net::Response WriteData(const net::Request& r, std::string_view data_json, MetaNotes notes = {},
                        const base::Time& read_at = {});
// The error envelope; a 503 also asks the client to come back after kRetryAfterSeconds.
net::Response writeError(int status, std::string_view code, std::string_view message);
// The answer to an API request the server refuses for load: 503 "server_busy".
net::Response ServerBusy();
// 202 with the success envelope whose data is {"job_id":…}.
net::Response writeAcceptedJob(const net::Request& r, std::string_view job_id);

// Reads the first JSON value of the body into `dst`, refusing unknown keys, wrong types and an
// empty body; text after the first value is not read.
template <class T>
base::Status decodeJSON(const net::Request& r, T& dst) {
  ASSIGN_OR_RETURN(base::json::Value v, base::json::ParseFirst(r.body));
  return base::json::DecodeValue(v, dst, base::json::Mode::kStrict);
}

}  // namespace response
