// Feeds arbitrary bytes through the HTTP server's request reader the way a session does: in
// pieces, one request after another on the same connection, each complete request taken out.
// The first input byte sets the piece size, so the same request is also cut at other places.
// Whatever the bytes, the reader must not crash, and what it accepts must obey its rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/request_reader.h"

namespace {

constexpr net::RequestLimits kLimits{.max_header_bytes = 4096, .max_body_bytes = 65536};

void check(bool ok) {
  if (!ok) std::abort();
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// What a header that the reader let through must look like.
void checkHeader(const net::RequestReader& r) {
  check(r.Version() == 10 || r.Version() == 11);
  check(!r.Chunked() || r.DeclaredBodySize() == 0);
}

// What a request that the reader let through must look like.
void checkRequest(const net::RequestReader& r, const net::Request& req) {
  check(!req.method.empty() && !req.target.empty() && !req.path.empty());
  check(req.body.size() <= kLimits.max_body_bytes);
  if (!r.Chunked()) check(req.body.size() == r.DeclaredBodySize());
  std::size_t hosts = req.headers.Values("Host").size();
  check(hosts <= 1);
  if (r.Version() == 11) check(hosts == 1);
  bool has_te = req.headers.Has("Transfer-Encoding");
  // A body is framed one way only: chunked on HTTP/1.1 without a length, or by its length.
  check(has_te == r.Chunked());
  if (has_te) check(r.Version() == 11 && !req.headers.Has("Content-Length"));
  for (const auto& [name, value] : req.headers) {
    check(!name.empty() && !hasLineBreak(name) && !hasLineBreak(value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string buffered;  // read from the "socket", not yet taken by the reader
  for (int requests = 0; requests < 16; ++requests) {
    net::RequestReader reader(kLimits);
    for (;;) {
      std::size_t used = 0;
      auto event = reader.Feed(buffered, &used);
      check(used <= buffered.size());
      buffered.erase(0, used);
      if (event == net::RequestReader::Event::kNeedMore) {
        if (input.empty()) return 0;  // the client went away
        std::size_t n = std::min(piece, input.size());
        buffered.append(input.substr(0, n));
        input.remove_prefix(n);
        continue;
      }
      if (event == net::RequestReader::Event::kRefused) {
        int status = reader.RefusalStatus();
        check(status == 400 || status == 413 || status == 431 || status == 501);
        check(!reader.RefusalReason().empty());
        return 0;  // the server answers and closes
      }
      if (event == net::RequestReader::Event::kHeader) {
        checkHeader(reader);
        continue;
      }
      net::Request req = reader.Take();
      checkRequest(reader, req);
      break;
    }
  }
  return 0;
}
