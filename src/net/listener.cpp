#include "net/listener.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "net/session.h"

namespace net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;
using error_code = boost::system::error_code;

base::Error ErrorFrom(const error_code& ec) { return base::Error(base::SysMessage(ec.message())); }

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

PeerInfo PeerOf(tcp::socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  return PeerInfo{ec ? std::string() : EndpointText(ep)};
}

PeerInfo PeerOf(unix_proto::socket& sock) {
  PeerInfo info;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
      len == sizeof(cred)) {
    info.credentials = PeerCredentials{cred.pid, cred.uid, cred.gid};
  }
  return info;
}

template <class Proto>
class AcceptLoop final : public Listener {
 public:
  using Acceptor = typename Proto::acceptor;

  AcceptLoop(asio::io_context& ioc, ServerCore& core, std::unique_ptr<Acceptor> acceptor,
             std::string addr, int port)
      : ioc_(ioc),
        core_(core),
        acc_(std::move(acceptor)),
        retry_(acc_->get_executor()),
        addr_(std::move(addr)),
        port_(port) {}

  void Start() override {
    asio::post(acc_->get_executor(), [this] { Accept(); });
  }

  void Close() override {
    asio::post(acc_->get_executor(), [this] {
      error_code ec;
      acc_->close(ec);
      retry_.cancel();
    });
  }

  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }

 private:
  void Accept() {
    acc_->async_accept(asio::make_strand(ioc_), [this](error_code ec, typename Proto::socket sock) {
      if (ec == asio::error::operation_aborted || !acc_->is_open()) return;
      if (ec) {
        // Out of descriptors or memory for a moment: pause instead of
        // spinning on the error.
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](error_code ec) {
          if (!ec && acc_->is_open()) Accept();
        });
        return;
      }
      PeerInfo peer = PeerOf(sock);
      StartSession(core_, std::move(sock), std::move(peer));
      Accept();
    });
  }

  asio::io_context& ioc_;
  ServerCore& core_;
  std::unique_ptr<Acceptor> acc_;
  asio::steady_timer retry_;
  const std::string addr_;
  const int port_;
};

// Splits "host:port"; the host may be empty or a bracketed IPv6 address.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return base::Fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Fail("too many colons in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

base::Result<std::vector<tcp::endpoint>> Resolve(asio::io_context& ioc, const std::string& host,
                                                 const std::string& port) {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  if (host.empty()) {
    // Every address: the IPv6 wildcard also takes IPv4 when dual-stack sockets are possible.
    auto v6 = tcp::resolver(ioc).resolve("::", port,
                                         tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (!ec) {
      for (auto& r : v6) endpoints.push_back(r.endpoint());
    }
    auto v4 = tcp::resolver(ioc).resolve("0.0.0.0", port,
                                         tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return ErrorFrom(ec);
    for (auto& r : v4) endpoints.push_back(r.endpoint());
  } else {
    auto resolved = tcp::resolver(ioc).resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return ErrorFrom(ec);
    for (auto& r : resolved) endpoints.push_back(r.endpoint());
  }
  return endpoints;
}

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenTcp(asio::io_context& ioc, ServerCore& core,
                                                  std::string_view address) {
  auto fail = [&](const base::Error& cause) {
    return base::Wrap("listen tcp " + std::string(address), cause);
  };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  try {
    auto endpoints = Resolve(ioc, hp->first, hp->second);
    if (!endpoints) return fail(endpoints.error());
    std::optional<base::Error> last;
    for (const auto& ep : *endpoints) {
      error_code ec;
      auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(ioc));
      acc->open(ep.protocol(), ec);
      if (!ec && ep.address().is_v6()) {
        error_code ignored;  // dual-stack is a bonus; the IPv4 wildcard stands behind it
        acc->set_option(asio::ip::v6_only(false), ignored);
      }
      if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acc->bind(ep, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        if (!last) last = ErrorFrom(ec);
        // An unusable IPv6 stack is no reason to fail while IPv4 remains.
        if (ec == asio::error::address_family_not_supported ||
            ec == boost::system::errc::address_not_available) {
          continue;
        }
        return fail(ErrorFrom(ec));
      }
      auto local = acc->local_endpoint(ec);
      if (ec) return fail(ErrorFrom(ec));
      return std::unique_ptr<Listener>(std::make_unique<AcceptLoop<tcp>>(
          ioc, core, std::move(acc), EndpointText(local), local.port()));
    }
    return fail(last.value_or(base::Error("no address to listen on")));
  } catch (const std::exception& e) {
    return fail(base::Error(base::SysMessage(e.what())));
  }
}

base::Result<std::unique_ptr<Listener>> ListenUnix(asio::io_context& ioc, ServerCore& core,
                                                   std::string_view path) {
  try {
    error_code ec;
    auto acc = std::make_unique<unix_proto::acceptor>(asio::make_strand(ioc));
    unix_proto::endpoint ep{std::string(path)};  // throws for a path too long for a socket address
    acc->open(ep.protocol(), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ErrorFrom(ec);
    return std::unique_ptr<Listener>(
        std::make_unique<AcceptLoop<unix_proto>>(ioc, core, std::move(acc), std::string(path), 0));
  } catch (const boost::system::system_error& e) {
    return ErrorFrom(e.code());
  } catch (const std::exception& e) {
    return base::Error(base::SysMessage(e.what()));
  }
}

}  // namespace net
