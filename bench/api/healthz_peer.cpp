// healthz_peer: the smallest Boost.Beast HTTP/1.1 server that answers GET /healthz with the same
// bytes as vpndeck (status line, Content-Type, Content-Length, body), on one I/O thread as
// vpndeck's server has. api_bench measures it beside vpndeck with the same client, so that the
// ratio of the two says what vpndeck's own request path costs. Every other request gets 404.
//   HEALTHZ_PEER_PORT=<port> healthz_peer     listens on 127.0.0.1:<port> until killed
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

constexpr char kBody[] = "{\"service\":\"vpndeck\",\"status\":\"ok\"}\n";

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(Tcp::socket socket) : stream_(std::move(socket)) {}

  void Read() {
    req_ = {};
    http::async_read(stream_, buffer_, req_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->answer();
                     });
  }

 private:
  void answer() {
    res_ = {};
    res_.version(req_.version());
    res_.keep_alive(req_.keep_alive());
    if (req_.method() == http::verb::get && req_.target() == "/healthz") {
      res_.result(http::status::ok);
      res_.set(http::field::content_type, "application/json");
      res_.body() = kBody;
    } else {
      res_.result(http::status::not_found);
    }
    res_.prepare_payload();
    http::async_write(stream_, res_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec || !self->res_.keep_alive()) return self->close();
                        self->Read();
                      });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(Tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

void accept(Tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code ec, Tcp::socket socket) {
    if (!ec) {
      socket.set_option(Tcp::no_delay(true), ec);
      std::make_shared<Session>(std::move(socket))->Read();
    }
    accept(acceptor);
  });
}

}  // namespace

int main() {
  const char* port = std::getenv("HEALTHZ_PEER_PORT");
  if (port == nullptr) {
    std::fprintf(stderr, "usage: HEALTHZ_PEER_PORT=<port> healthz_peer\n");
    return 2;
  }
  try {
    asio::io_context ioc(1);
    Tcp::acceptor acceptor(
        ioc, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(port))});
    accept(acceptor);
    ioc.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "healthz_peer: %s\n", e.what());
    return 1;
  }
  return 0;
}
