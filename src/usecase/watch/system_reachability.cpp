#include "usecase/watch/system_reachability.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace usecase::watch {
namespace {

using Steady = std::chrono::steady_clock;

// How long one poll waits before it looks at the context again.
constexpr std::chrono::milliseconds kPollSlice(100);

bool underInvalid(std::string_view host) {
  std::string name = base::AsciiLower(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name == "invalid" || name.ends_with(".invalid");
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::vector<std::string>> SystemReachability::Resolve(const base::ContextPtr&,
                                                                   const std::string& host) {
  const std::string name = base::TrimSpaceCopy(host);
  if (name.empty()) return base::Fail("no host");
  if (underInvalid(name)) return base::Fail("resolve " + name + ": name does not exist");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return base::Fail("resolve " + name + ": " + ::gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else {
      raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    }
    if (::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return base::Fail("resolve " + name + ": no address");
  return out;
}

base::Status SystemReachability::Connect(const base::ContextPtr& ctx, const std::string& address,
                                         std::int64_t port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return base::Fail("port out of range");
  sockaddr_storage sa{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
  } else {
    return base::Fail("not an address: " + address);
  }
  Socket s{::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return base::Fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return base::Ok();
  if (errno != EINPROGRESS) return base::Fail(std::string("connect: ") + std::strerror(errno));
  const Steady::time_point deadline = Steady::now() + timeout;
  for (;;) {
    if (ctx->Done()) return base::Fail("connect: cancelled");
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return base::Fail("connect: timed out");
    pollfd p{.fd = s.fd, .events = POLLOUT, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
    if (n < 0 && errno != EINTR) return base::Fail(std::string("poll: ") + std::strerror(errno));
    if (n <= 0) continue;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
    if (err != 0) return base::Fail(std::string("connect: ") + std::strerror(err));
    return base::Ok();
  }
}

}  // namespace usecase::watch
