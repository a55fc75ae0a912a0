#include "net/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace net {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

int StatusFor(const error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

}  // namespace

struct RequestReader::Parser {
  http::request_parser<http::string_body> p;
};

RequestReader::RequestReader(RequestLimits limits) : parser_(std::make_unique<Parser>()) {
  parser_->p.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX)));
  parser_->p.body_limit(limits.max_body_bytes);
}

RequestReader::~RequestReader() = default;

bool RequestReader::Started() const { return parser_->p.got_some(); }

RequestReader::Event RequestReader::Feed(std::string_view data, std::size_t* used) {
  *used = 0;
  if (refusal_status_ != 0) return Event::kRefused;
  auto& p = parser_->p;
  for (;;) {
    if (p.is_done() && header_reported_) return Event::kComplete;
    if (!p.is_done()) {
      bool in_header = !p.is_header_done();
      error_code ec;
      std::size_t n = p.put(boost::asio::buffer(data.data(), data.size()), ec);
      data.remove_prefix(n);
      *used += n;
      if (ec == http::error::need_more) return Event::kNeedMore;
      if (ec) return Refuse(StatusFor(ec), ec.message());
      bool header_ended = in_header && p.is_header_done();
      if (n == 0 && !header_ended && !p.is_done()) return Event::kNeedMore;  // no progress
    }
    if (!header_reported_ && p.is_header_done()) {
      header_reported_ = true;
      return CheckHeader();
    }
    if (data.empty() && !p.is_done()) return Event::kNeedMore;
  }
}

RequestReader::Event RequestReader::CheckHeader() {
  auto& p = parser_->p;
  const auto& msg = p.get();
  version_ = msg.version() == 10 ? 10 : 11;
  keep_alive_ = msg.keep_alive();
  head_ = msg.method() == http::verb::head;
  expects_continue_ = beast::iequals(msg[http::field::expect], "100-continue");
  declared_body_size_ = p.content_length().value_or(0);
  chunked_ = p.chunked();
  return Event::kHeader;
}

RequestReader::Event RequestReader::Refuse(int status, std::string reason) {
  refusal_status_ = status;
  refusal_reason_ = std::move(reason);
  return Event::kRefused;
}

Request RequestReader::Take() {
  auto msg = parser_->p.release();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view target = req.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // Absolute form: drop the scheme and authority.
    size_t start = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (req.path.empty()) req.path = "/";
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  for (const auto& f : msg) {
    req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  req.body = std::move(msg.body());
  return req;
}

}  // namespace net
