// The client's side of reading an answer: one HTTP/1.1 response from a connection, with its
// body bounded, interim (1xx) answers skipped, and whether the connection can serve another
// call. Internal to the client (client.h).
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "net/client_connection.h"
#include "net/http.h"

namespace net {

// What reading an answer gave: the response, or an error and whether any byte had arrived.
struct ReadOutcome {
  std::optional<Response> response;
  std::optional<base::Error> error;
  bool got_bytes = false;
  bool reusable = false;
};

// How much of an answer's body to take: `max` fails a longer body, `cut_at` ends the read there.
struct BodyLimits {
  std::uint64_t max = 0;
  std::uint64_t cut_at = 0;
};

// Reads one answer; `head` for a HEAD request (no body follows). May throw (the parser or the
// allocator); the caller drops the connection then.
ReadOutcome ReadResponse(Stream& s, bool head, BodyLimits limits, const Waiter& w);

}  // namespace net
