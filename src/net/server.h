// Server: an HTTP/1.1 server on a TCP address or a Unix stream socket, serving one Handler (or
// Service: a handler with the requests it answers without blocking).
//
// I/O runs on an internal event loop (ServerOptions::io_threads threads); handlers run on a pool
// of at most `max_workers` threads, so a handler that blocks never holds up other connections.
// Workers start on demand and end after `worker_idle_timeout` without work. When every worker is
// busy, up to `max_queued_requests` further requests wait in order; beyond that a request is
// answered 503 (with "Retry-After: 1") at once, its connection kept. Requests that the Service
// marks as served inline never wait for a worker: they run on the I/O side.
//
// Limits: a request's header must arrive within `read_header_timeout`, and the whole request,
// header and body, within `read_timeout`, both counted from the connection's accept for the first
// request and from the first byte of each later request on a kept-alive connection. A header
// late is dropped with its connection; a body late is answered 408 and its connection closed.
// A kept-alive connection may wait for its next request for `idle_timeout` (no limit when zero);
// then it is closed without a word. There is no write limit. The header may be at most
// `max_header_bytes` (answer 431) and the body at most
// `max_body_bytes`, or what `body_limit_of` gives for its target (answer 413, sent before any
// body byte is read when the length is declared).
// Bodies held at once, being read or waiting for or in their handler, take at most
// `max_body_bytes_in_flight` bytes across every connection: a request whose declared length (a
// chunked one counts as its body limit) does not fit beside the others is answered 503 at
// once, before its body is read. So request bodies never take the process past that bound, and
// headers past one `max_header_bytes` per connection being read.
//
// Connections: at most `max_connections` are held at once, and never more than the process's
// open-file limit less a reserve for its other descriptors (ConnectionCap). At the cap, a new
// connection closes the one that has been idle longest (waiting for its next request, or for
// its first) and takes its place, so a flood of idle connections cannot lock out a new request;
// with none idle the new connection is closed at once. A burst of connections leaves memory
// behind without running a handler, so every `quiet_after_closed_connections` closed
// connections also count as work for `on_quiet`.
//
// On a Unix socket, each request carries its peer's credentials (Request::peer), and
// `accept_peer`, when set, is asked about every new peer before anything is read from it: a peer
// it refuses (or whose credentials cannot be read) gets 403 and its connection is closed. It runs
// on an I/O thread and must be quick. TCP connections are not asked.
//
// A request's Context ends when the client closes or resets the connection while the handler
// runs, when the handler returns, and when the server is closed. A request whose client had
// already closed (or half-closed) its side when the request was taken up starts with its
// Context ended: a handler that changes something checks it first, so that a caller that gave
// up while this process was stalled never has its change carried out afterwards.
//
// Lifecycle: Listen*() once, then Serve() on a thread of its own, then Shutdown() or Close()
// from another. Serve returns ErrServerClosed as soon as either starts. The destructor closes the
// server and waits for running handlers to return.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/http.h"
#include "net/server_options.h"

namespace net {

// Returned by Serve once Shutdown or Close has been called.
extern const base::Error ErrServerClosed;  // "server closed"

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  explicit Server(Service service, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" ("" or no host: every address; port 0: any free port; IPv6 hosts in
  // brackets). Errors read "listen tcp <address>: <cause>".
  base::Status ListenTCP(std::string_view address);
  // Binds a Unix stream socket at `path`, which must not exist. The error is the bare cause
  // ("address already in use"); callers add their own prefix. The socket file is left in place
  // when the server ends; removing it is the caller's business.
  base::Status ListenUnix(std::string_view path);

  // The bound address: "ip:port" for TCP (the real port when 0 was asked), the path for Unix.
  std::string Addr() const;
  // The bound TCP port, 0 for a Unix socket or before listening.
  int Port() const;
  // The connection cap in force (see ConnectionCap).
  std::size_t MaxConnections() const;

  // Accepts and serves connections until Shutdown or Close; then returns ErrServerClosed.
  base::Status Serve();

  // Graceful stop: stops accepting, closes idle connections, lets running requests finish
  // (their connections then close) and waits until no connection is left or `ctx` ends.
  // Returns ok, or ctx's error (ErrDeadlineExceeded for a deadline) with requests still running;
  // Close may then cut them off.
  base::Status Shutdown(const base::ContextPtr& ctx);

  // Hard stop: closes the listener and every connection at once and cancels running requests'
  // contexts. Does not wait for handlers (the destructor does).
  void Close();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
