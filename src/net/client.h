// Client: an HTTP/1.1 client for "http://host:port/..." URLs, over TCP or, when
// ClientOptions::unix_socket is set, over that Unix socket whatever host the URL names (the
// agent's URLs use the placeholder host "unix").
//
// Each Do call runs on the caller's thread and is bounded as a whole, from dialling to the last
// byte of the answer's body, by ClientOptions::timeout (failing with ErrClientTimeout) and by
// the context passed in (failing with the context's error, so Is(err, base::ErrCanceled) or
// Is(err, base::ErrDeadlineExceeded) holds). Either aborts the call promptly, mid-dial,
// mid-write or mid-read. There are no retries, except that a request on a pooled connection that
// the server had already closed is sent once more on a fresh one when nothing of it was sent.
//
// Idle keep-alive connections are pooled (max_idle_per_host of them per destination) and reused.
// A Client is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/http.h"

namespace net {

// The call took longer than ClientOptions::timeout.
extern const base::Error ErrClientTimeout;  // "client timeout exceeded"

struct ClientOptions {
  // When set, every connection is a Unix stream connection to this path.
  std::string unix_socket;
  // The limit of one whole call; zero means none.
  std::chrono::steady_clock::duration timeout{};
  int max_idle_per_host = 4;
  // Bounds memory only; answers larger than this fail.
  std::uint64_t max_response_body = std::uint64_t{64} << 20;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` (method, absolute URL in `target`, headers, body) and reads the whole answer.
  // Every status code is a success here; errors are transport failures, with texts such as
  // "POST http://unix/x: dial unix /run/a.sock: no such file or directory".
  // "Host" and "Content-Length" are set by the client.
  base::Result<Response> Do(const base::ContextPtr& ctx, const Request& req);

  // Closes the pooled idle connections.
  void CloseIdleConnections();
  // The number of pooled idle connections (for tests and diagnostics).
  int IdleConnections() const;

 private:
  struct Pool;
  ClientOptions opts_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace net
