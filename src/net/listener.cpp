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
using Tcp = asio::ip::tcp;
using UnixProto = asio::local::stream_protocol;
using ErrorCode = boost::system::error_code;

base::Error errorFrom(const ErrorCode& ec) { return base::Error(base::SysMessage(ec.message())); }

std::string endpointText(const Tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

PeerInfo peerOf(Tcp::socket& sock) {
  ErrorCode ec;
  auto ep = sock.remote_endpoint(ec);
  return PeerInfo{ec ? std::string() : endpointText(ep)};
}

PeerInfo peerOf(UnixProto::socket& sock) {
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
        port_(port) {
    // The accepts after the first of a wake-up must return at once when none is waiting.
    ErrorCode ec;
    acc_->non_blocking(true, ec);
  }

  void Start() override {
    asio::post(acc_->get_executor(), [this] { accept(); });
  }

  void Close() override {
    asio::post(acc_->get_executor(), [this] {
      ErrorCode ec;
      acc_->close(ec);
      retry_.cancel();
    });
  }

  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }

 private:
  void accept() {
    acc_->async_accept(asio::make_strand(ioc_), [this](ErrorCode ec, typename Proto::socket sock) {
      if (ec == asio::error::operation_aborted || !acc_->is_open()) return;
      if (ec) {
        // Out of descriptors or memory for a moment: pause instead of
        // spinning on the error.
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](ErrorCode ec) {
          if (!ec && acc_->is_open()) accept();
        });
        return;
      }
      start(std::move(sock));
      // Take every connection queued meanwhile, not one per trip through the event loop: such a
      // trip also serves every busy connection once, so a burst of new ones would otherwise wait
      // for as many trips as there are new connections (a client's whole timeout, under load).
      for (int i = 0; i < kAcceptBatch; ++i) {
        ErrorCode more_ec;
        typename Proto::socket more(acc_->accept(asio::make_strand(ioc_), more_ec));
        if (more_ec) break;  // none left, or an error the next asynchronous accept reports
        start(std::move(more));
      }
      accept();
    });
  }

  void start(typename Proto::socket sock) {
    PeerInfo peer = peerOf(sock);
    StartSession(core_, std::move(sock), std::move(peer));
  }

  // At most this many connections are taken at one wake-up, so the loop's other work goes on.
  static constexpr int kAcceptBatch = 256;

  asio::io_context& ioc_;
  ServerCore& core_;
  std::unique_ptr<Acceptor> acc_;
  asio::steady_timer retry_;
  const std::string addr_;
  const int port_;
};

// Splits "host:port"; the host may be empty or a bracketed IPv6 address.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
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

base::Result<std::vector<Tcp::endpoint>> resolve(asio::io_context& ioc, const std::string& host,
                                                 const std::string& port) {
  std::vector<Tcp::endpoint> endpoints;
  ErrorCode ec;
  if (host.empty()) {
    // Every address: the IPv6 wildcard also takes IPv4 when dual-stack sockets are possible.
    auto v6 = Tcp::resolver(ioc).resolve("::", port,
                                         Tcp::resolver::passive | Tcp::resolver::numeric_host, ec);
    if (!ec) {
      for (auto& r : v6) endpoints.push_back(r.endpoint());
    }
    auto v4 = Tcp::resolver(ioc).resolve("0.0.0.0", port,
                                         Tcp::resolver::passive | Tcp::resolver::numeric_host, ec);
    if (ec) return errorFrom(ec);
    for (auto& r : v4) endpoints.push_back(r.endpoint());
  } else {
    auto resolved = Tcp::resolver(ioc).resolve(host, port, Tcp::resolver::passive, ec);
    if (ec) return errorFrom(ec);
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
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  try {
    auto endpoints = resolve(ioc, hp->first, hp->second);
    if (!endpoints) return fail(endpoints.error());
    std::optional<base::Error> last;
    for (const auto& ep : *endpoints) {
      ErrorCode ec;
      auto acc = std::make_unique<Tcp::acceptor>(asio::make_strand(ioc));
      acc->open(ep.protocol(), ec);
      if (!ec && ep.address().is_v6()) {
        ErrorCode ignored;  // dual-stack is a bonus; the IPv4 wildcard stands behind it
        acc->set_option(asio::ip::v6_only(false), ignored);
      }
      if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acc->bind(ep, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        if (!last) last = errorFrom(ec);
        // An unusable IPv6 stack is no reason to fail while IPv4 remains.
        if (ec == asio::error::address_family_not_supported ||
            ec == boost::system::errc::address_not_available) {
          continue;
        }
        return fail(errorFrom(ec));
      }
      auto local = acc->local_endpoint(ec);
      if (ec) return fail(errorFrom(ec));
      return std::unique_ptr<Listener>(std::make_unique<AcceptLoop<Tcp>>(
          ioc, core, std::move(acc), endpointText(local), local.port()));
    }
    return fail(last.value_or(base::Error("no address to listen on")));
  } catch (const std::exception& e) {
    return fail(base::Error(base::SysMessage(e.what())));
  }
}

base::Result<std::unique_ptr<Listener>> ListenUnix(asio::io_context& ioc, ServerCore& core,
                                                   std::string_view path) {
  try {
    ErrorCode ec;
    auto acc = std::make_unique<UnixProto::acceptor>(asio::make_strand(ioc));
    UnixProto::endpoint ep{std::string(path)};  // throws for a path too long for a socket address
    acc->open(ep.protocol(), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return errorFrom(ec);
    return std::unique_ptr<Listener>(
        std::make_unique<AcceptLoop<UnixProto>>(ioc, core, std::move(acc), std::string(path), 0));
  } catch (const boost::system::system_error& e) {
    return errorFrom(e.code());
  } catch (const std::exception& e) {
    return base::Error(base::SysMessage(e.what()));
  }
}

}  // namespace net
