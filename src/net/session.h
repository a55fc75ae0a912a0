// A session serves one accepted connection: it reads requests one after another, hands each to
// the worker pool, and writes the answers back in order. It keeps itself alive through its
// pending operations and registers with the ServerCore, through which the server closes it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <optional>
#include <string>

#include "net/server_core.h"

namespace net {

// What the listener learnt about the peer when it accepted the connection.
struct PeerInfo {
  std::string remote_addr;                     // "ip:port" for TCP, empty for a Unix socket
  std::optional<PeerCredentials> credentials;  // Unix sockets, when the kernel told them
};

// The session runs on the socket's executor (a strand of its own); `core` must outlive it.
void StartSession(ServerCore& core, boost::asio::ip::tcp::socket socket, PeerInfo peer);
void StartSession(ServerCore& core, boost::asio::local::stream_protocol::socket socket,
                  PeerInfo peer);

}  // namespace net
