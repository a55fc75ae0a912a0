// The limits and hooks of an HTTP server (server.h): time limits and size bounds of requests,
// the worker pool's size, the idle limit and cap of connections, and what runs when the server
// goes quiet or meets a new peer. The server's contract (server.h) says what each bound does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "net/http.h"

namespace net {

struct ServerOptions {
  std::chrono::steady_clock::duration read_header_timeout = std::chrono::seconds(5);
  // Long enough for an 8 MiB body at about 280 KiB/s; a body sent a byte at a time is cut off.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(30);
  std::size_t max_header_bytes = 64 << 10;
  // The defaults suit a local command socket whose largest message is a packet-filter table of
  // tens of thousands of lines; a public API sets its own, smaller limits.
  std::uint64_t max_body_bytes = 8 << 20;
  // When set, the body limit of a request to `target` (as sent) in place of max_body_bytes, for
  // servers with an upload route or two; asked on an I/O thread once the header is in, so it
  // must be quick.
  std::uint64_t (*body_limit_of)(std::string_view target) = nullptr;
  std::uint64_t max_body_bytes_in_flight = 32 << 20;  // raised to max_body_bytes when below it
  int io_threads = 1;
  int max_workers = 32;
  std::size_t max_queued_requests = 64;
  // The workers and queue kept apart for requests in the slow lane (see Lane).
  int max_slow_workers = 16;
  std::size_t max_queued_slow_requests = 64;
  std::chrono::steady_clock::duration worker_idle_timeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request; zero: as long as it likes.
  std::chrono::steady_clock::duration idle_timeout{};
  // Connections held at once; 0: as many as the open-file limit allows (see ConnectionCap).
  std::size_t max_connections = 0;
  std::size_t quiet_after_closed_connections = 256;
  // Runs on a worker once no handler of its lane has run or waited for a second after some did
  // (see WorkerPool; each lane's workers have their own quiet spells, so it must be safe while
  // the other lane works): a moment to give back what the busy spell left behind.
  std::function<void()> on_quiet;
  std::function<bool(const PeerCredentials&)> accept_peer;
  // The answer to a request refused for load (status 503, from its target); unset: a plain-text
  // "Service Unavailable" with "Retry-After: 1".
  std::function<Response(std::string_view target)> busy_answer;
};

// The connection cap a server keeps: `requested` (0: none asked for) within `open_files`, the
// process's open-file limit, less kReservedDescriptors for its other files and sockets (half of
// a limit too small for that reserve).
inline constexpr std::size_t kReservedDescriptors = 128;
std::size_t ConnectionCap(std::size_t requested, std::size_t open_files);

}  // namespace net
