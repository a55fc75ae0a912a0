// Client: an HTTP/1.1 client for "http://host:port/..." and "https://host:port/..." URLs, over
// TCP or, when ClientOptions::unix_socket is set, over that Unix socket whatever host the URL
// names (the agent's URLs use the placeholder host "unix"). https:// runs TLS (1.2 or later)
// that verifies the server's certificate chain against the trust store and its names against
// the URL's host; a refused certificate fails the call.
//
// Each Do call runs on the caller's thread and is bounded as a whole, from dialling to the last
// byte of the answer's body, by ClientOptions::timeout (failing with ErrClientTimeout) and by
// the context passed in (failing with the context's error, so Is(err, base::ErrCanceled) or
// Is(err, base::ErrDeadlineExceeded) holds). Either aborts the call promptly, mid-dial,
// mid-write or mid-read. There are no retries, except that a request on a pooled connection that
// the server had already closed is sent once more on a fresh one when nothing of it was sent.
//
// Idle keep-alive plain connections are pooled (max_idle_per_host of them per destination) and
// reused; a TLS connection serves one call. A Client is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/http.h"

namespace net {

class TlsContext;

// The call took longer than ClientOptions::timeout.
extern const base::Error ErrClientTimeout;  // "client timeout exceeded"

// Where an http:// or https:// URL leads: TLS or not, the host (without brackets) and the port
// (the scheme's default when the URL names none).
struct Endpoint {
  bool tls = false;
  std::string host;
  std::string port;
};
// Fails, naming the reason, for what Client cannot call: another scheme, no host, user info.
base::Result<Endpoint> ParseEndpoint(std::string_view url);
// "localhost" (in any case), an address of 127.0.0.0/8 or ::1: what is sent there stays on this
// host.
bool IsLoopbackHost(std::string_view host);
// The URL is plain http:// to a host other than loopback: what is sent crosses the network
// unencrypted.
bool SendsInClearOverNetwork(std::string_view url);

struct ClientOptions {
  // When set, every connection is a Unix stream connection to this path.
  std::string unix_socket;
  // The limit of one whole call; zero means none.
  std::chrono::steady_clock::duration timeout{};
  int max_idle_per_host = 4;
  // Bounds memory only; answers larger than this fail.
  std::uint64_t max_response_body = std::uint64_t{64} << 20;
  // When set, an answer's body is read up to this many bytes and no further: the call succeeds
  // with the body cut there, the rest is left unread and the connection is closed.
  std::uint64_t body_read_limit = 0;
  // The PEM file of the certificates trusted for https:// URLs; empty means the system's trust
  // store (Debian's ca-certificates).
  std::string tls_ca_file;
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

  // Whether the client can serve `url`: an http:// or https:// URL with a host and without user
  // info, and for https:// a trust store that loads. The error says why not. Nothing is sent.
  base::Status Prepare(std::string_view url) const;

  // Closes the pooled idle connections.
  void CloseIdleConnections();
  // The number of pooled idle connections (for tests and diagnostics).
  int IdleConnections() const;

 private:
  struct Pool;
  // Do without the error's "<method> <url>: " prefix.
  base::Result<Response> call(const base::ContextPtr& ctx, const Request& req);
  // The TLS context, made on first use.
  base::Result<std::shared_ptr<TlsContext>> tlsContext() const;

  ClientOptions opts_;
  std::unique_ptr<Pool> pool_;
  mutable std::mutex tls_mu_;
  mutable std::shared_ptr<TlsContext> tls_ctx_;
};

}  // namespace net
