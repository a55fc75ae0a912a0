// Helpers for the HTTP layer tests: a server running on its own thread, raw sockets for clients
// that misbehave on purpose, and temporary Unix socket paths.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/result.h"
#include "net/server.h"

namespace net::testing {

// A server listening on 127.0.0.1:0 or a Unix socket, serving on a thread of its own.
class RunningServer {
 public:
  RunningServer(Handler handler, ServerOptions options = {}, bool on_unix = false)
      : RunningServer(Service{std::move(handler), nullptr}, std::move(options), on_unix) {}
  RunningServer(Service service, ServerOptions options = {}, bool on_unix = false)
      : server_(std::move(service), options) {
    if (on_unix) {
      dir_ = MakeTempDir();
      socket_path_ = dir_ + "/s.sock";
      listen_status_ = server_.ListenUnix(socket_path_);
    } else {
      listen_status_ = server_.ListenTCP("127.0.0.1:0");
    }
    if (listen_status_) {
      thread_ = std::thread([this] { serve_status_ = server_.Serve(); });
    }
  }
  ~RunningServer() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static std::string MakeTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nettest.XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    return made == nullptr ? std::string() : std::string(made);
  }

  bool ok() const { return static_cast<bool>(listen_status_); }
  Server& server() { return server_; }
  int port() const { return server_.Port(); }
  const std::string& socket_path() const { return socket_path_; }
  // The URL of `path`: on a Unix socket the host is the placeholder "unix".
  std::string Url(const std::string& path) const {
    return socket_path_.empty() ? "http://127.0.0.1:" + std::to_string(server_.Port()) + path
                                : "http://unix" + path;
  }
  // Waits for Serve to return and gives its result.
  base::Status JoinServe() {
    if (thread_.joinable()) thread_.join();
    return serve_status_;
  }

 private:
  Server server_;
  base::Status listen_status_;
  base::Status serve_status_;
  std::thread thread_;
  std::string dir_;
  std::string socket_path_;
};

// A blocking client socket; -1 on failure.
inline int ConnectTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes, an error, or `limit` passes. `closed` tells whether the peer
// closed (EOF or reset) within the limit.
inline std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads until `marker` has arrived (or the peer closes / `limit` passes).
inline std::string ReadUntil(int fd, std::string_view marker, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (out.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace net::testing
