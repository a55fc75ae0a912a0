// A listener owns one listening socket (TCP or Unix stream) and starts a session for each
// connection it accepts. Its accept loop runs on a strand of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/server_core.h"

namespace boost::asio {
class io_context;
}

namespace net {

class Listener {
 public:
  virtual ~Listener() = default;
  // Starts accepting. Call once.
  virtual void Start() = 0;
  // Stops accepting and closes the socket; returns at once, the close runs on the strand.
  virtual void Close() = 0;
  // "ip:port" for TCP (the real port when 0 was asked), the path for a Unix socket.
  virtual std::string Addr() const = 0;
  // The TCP port; 0 for a Unix socket.
  virtual int Port() const = 0;
};

// Binds "host:port" ("" or no host: every address; IPv6 hosts in brackets). Errors read
// "listen tcp <address>: <cause>".
base::Result<std::unique_ptr<Listener>> ListenTcp(boost::asio::io_context& ioc, ServerCore& core,
                                                  std::string_view address);
// Binds a Unix stream socket at `path`, which must not exist; the error is the bare cause.
base::Result<std::unique_ptr<Listener>> ListenUnix(boost::asio::io_context& ioc, ServerCore& core,
                                                   std::string_view path);

}  // namespace net
