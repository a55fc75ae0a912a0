// RequestReader: reads one HTTP/1.x request from bytes that arrive in pieces, applying the
// server's size limits and its framing rules. The server's sessions and the fuzz target feed it
// the same way, so what the fuzzer reaches is what a client reaches.
//
// A request is refused (RefusalStatus, then the connection is closed) when:
//  - it is not HTTP/1.0 or HTTP/1.1 syntax, or its Content-Length is malformed or repeated with
//    different values: 400;
//  - its header is larger than `max_header_bytes`: 431; its declared or chunked body is larger
//    than its limit: 413 (a declared length is refused before any body byte is read). The limit
//    is `body_limit_of(target)` when that is set, else `max_body_bytes`;
//  - its framing is ambiguous, the ground of request smuggling: a Transfer-Encoding on an
//    HTTP/1.0 request, a Transfer-Encoding beside a Content-Length, a Transfer-Encoding whose
//    last coding is not "chunked" or that names "chunked" twice, a header line folded onto the
//    next one (obsolete line folding), or an HTTP/1.1 request without exactly one Host (at most
//    one for HTTP/1.0): 400;
//  - its transfer codings are other than just "chunked" ("gzip, chunked"): 501.
// Not thread-safe; one reader per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"

namespace net {

struct RequestLimits {
  std::size_t max_header_bytes = 64 << 10;
  std::uint64_t max_body_bytes = 8 << 20;
  // The body limit of a request to `target` (as sent), asked once its header is in; it must be
  // quick and safe to call from any thread. Null: max_body_bytes for every request.
  std::uint64_t (*body_limit_of)(std::string_view target) = nullptr;
};

class RequestReader {
 public:
  enum class Event {
    kNeedMore,  // every byte given was taken; feed more
    kHeader,    // the header is complete and acceptable; the body, if any, follows
    kComplete,  // the whole request is read; Take it
    kRefused,   // answer RefusalStatus() and close the connection
  };

  explicit RequestReader(RequestLimits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses what it can of `data`, which starts with the first byte not yet taken. `*used` is how
  // much was taken; the caller drops that and feeds the rest again with more bytes. kHeader is
  // given once, right after the header; feed again (even nothing) to go on.
  Event Feed(std::string_view data, std::size_t* used);

  // Whether any byte of the request has been taken.
  bool Started() const;

  // From kHeader on; also after a refusal of the header (before it: HTTP/1.1, not kept alive).
  unsigned Version() const { return version_; }  // 10 or 11
  bool KeepAlive() const { return keep_alive_; }
  bool IsHead() const { return head_; }
  bool ExpectsContinue() const { return expects_continue_; }
  // The body's size as the header declares it: Content-Length, or 0 without one.
  std::uint64_t DeclaredBodySize() const { return declared_body_size_; }
  // A chunked body, whose size is known only at its end.
  bool Chunked() const { return chunked_; }
  // From kHeader on: the largest body this request may have.
  std::uint64_t BodyLimit() const { return body_limit_; }
  // From kHeader until Take: the request target as sent.
  std::string_view Target() const;

  // After kComplete: the request with method, target, path, query, headers and body. Once.
  // The headers are the header section's only: a chunked body's trailer fields are dropped.
  Request Take();

  // After kRefused: the status to answer and a short reason for logs and tests.
  int RefusalStatus() const { return refusal_status_; }
  const std::string& RefusalReason() const { return refusal_reason_; }

 private:
  struct Parser;
  Event refuse(int status, std::string reason);
  Event checkHeader();
  void noteHeaderBytes(std::string_view taken);

  std::unique_ptr<Parser> parser_;
  std::uint64_t (*body_limit_of_)(std::string_view);
  std::uint64_t body_limit_;
  bool header_reported_ = false;
  bool folded_line_ = false;
  char last_header_byte_ = 0;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  bool expects_continue_ = false;
  std::uint64_t declared_body_size_ = 0;
  Headers headers_;
  bool chunked_ = false;
  int refusal_status_ = 0;
  std::string refusal_reason_;
};

}  // namespace net
