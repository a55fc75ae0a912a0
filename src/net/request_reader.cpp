#include "net/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <vector>

namespace net {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using ErrorCode = boost::system::error_code;

int statusFor(const ErrorCode& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The transfer codings of every Transfer-Encoding field, in order, empty list elements left out.
template <class Fields>
std::vector<std::string_view> transferCodings(const Fields& fields) {
  std::vector<std::string_view> out;
  auto [first, last] = fields.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view coding = trimBlanks(rest.substr(0, comma));
      if (!coding.empty()) out.push_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

struct RequestReader::Parser {
  http::request_parser<http::string_body> p;
};

RequestReader::RequestReader(RequestLimits limits)
    : parser_(std::make_unique<Parser>()),
      body_limit_of_(limits.body_limit_of),
      body_limit_(limits.max_body_bytes) {
  parser_->p.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX)));
  // With a limit per target, the header decides it (checkHeader); until then there is none.
  if (body_limit_of_ != nullptr) {
    parser_->p.body_limit(boost::none);
  } else {
    parser_->p.body_limit(limits.max_body_bytes);
  }
}

RequestReader::~RequestReader() = default;

bool RequestReader::Started() const { return parser_->p.got_some(); }

std::string_view RequestReader::Target() const {
  auto target = parser_->p.get().target();
  return {target.data(), target.size()};
}

RequestReader::Event RequestReader::Feed(std::string_view data, std::size_t* used) {
  *used = 0;
  if (refusal_status_ != 0) return Event::kRefused;
  auto& p = parser_->p;
  for (;;) {
    if (p.is_done() && header_reported_) return Event::kComplete;
    if (!p.is_done()) {
      // The parser takes a chunked body's last chunk only from a buffer of at least its five
      // bytes ("0\r\n\r\n"), and asserts as much when more of it trickles in. What is left of
      // a chunked body is never shorter, so waiting for five bytes loses nothing.
      if (p.is_header_done() && p.chunked() && data.size() < 5) return Event::kNeedMore;
      bool in_header = !p.is_header_done();
      ErrorCode ec;
      std::size_t n = p.put(boost::asio::buffer(data.data(), data.size()), ec);
      if (in_header) noteHeaderBytes(data.substr(0, n));
      data.remove_prefix(n);
      *used += n;
      if (ec == http::error::need_more) return Event::kNeedMore;
      if (ec) return refuse(statusFor(ec), ec.message());
      bool header_ended = in_header && p.is_header_done();
      if (n == 0 && !header_ended && !p.is_done()) return Event::kNeedMore;  // no progress
    }
    if (!header_reported_ && p.is_header_done()) {
      header_reported_ = true;
      return checkHeader();
    }
    if (data.empty() && !p.is_done()) return Event::kNeedMore;
  }
}

// Obsolete line folding is a line break followed by a blank inside the header; the parser would
// join such lines silently, which a proxy in front may have read differently.
void RequestReader::noteHeaderBytes(std::string_view taken) {
  for (char c : taken) {
    if (last_header_byte_ == '\n' && (c == ' ' || c == '\t')) folded_line_ = true;
    last_header_byte_ = c;
  }
}

RequestReader::Event RequestReader::checkHeader() {
  auto& p = parser_->p;
  const auto& msg = p.get();
  version_ = msg.version() == 10 ? 10 : 11;
  keep_alive_ = msg.keep_alive();
  head_ = msg.method() == http::verb::head;
  expects_continue_ = beast::iequals(msg[http::field::expect], "100-continue");
  declared_body_size_ = p.content_length().value_or(0);
  chunked_ = p.chunked();
  if (body_limit_of_ != nullptr) {
    body_limit_ = body_limit_of_(Target());
    if (declared_body_size_ > body_limit_) return refuse(413, "body limit exceeded");
    // What is left of the body is counted against it as it arrives (a chunked one's size).
    p.body_limit(body_limit_);
  }
  if (folded_line_) return refuse(400, "obsolete line folding");
  std::size_t hosts = msg.count(http::field::host);
  if (hosts > 1) return refuse(400, "more than one Host header");
  if (hosts == 0 && msg.version() == 11) return refuse(400, "missing Host header");

  if (msg.count(http::field::transfer_encoding) > 0) {
    if (msg.version() == 10) return refuse(400, "Transfer-Encoding on an HTTP/1.0 request");
    if (msg.count(http::field::content_length) > 0) {
      return refuse(400, "both Transfer-Encoding and Content-Length");
    }
    auto codings = transferCodings(msg);
    std::size_t chunked = 0;
    for (std::string_view c : codings) chunked += beast::iequals(c, "chunked") ? 1 : 0;
    if (codings.empty() || !beast::iequals(codings.back(), "chunked")) {
      return refuse(400, "Transfer-Encoding does not end in chunked");
    }
    if (chunked > 1) return refuse(400, "chunked applied more than once");
    if (codings.size() > 1) return refuse(501, "unsupported transfer coding");
    // The parser reads the body as chunked exactly when the codings say so; anything else is a
    // field this check reads differently from the parser.
    if (!p.chunked()) return refuse(400, "malformed Transfer-Encoding");
  }
  // The parser adds a chunked body's trailer fields to these as they come; they were never
  // checked and are not the header's, so the request gets the header's fields as they are now.
  for (const auto& f : msg) headers_.Add(std::string(f.name_string()), std::string(f.value()));
  return Event::kHeader;
}

RequestReader::Event RequestReader::refuse(int status, std::string reason) {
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
  if (req.path.empty())
    req.path.assign(1, '/');  // not = "/": GCC 12 -O2 warns falsely (-Wrestrict)
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  req.headers = std::move(headers_);
  req.body = std::move(msg.body());
  return req;
}

}  // namespace net
