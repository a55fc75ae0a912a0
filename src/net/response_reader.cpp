/*
 * Reads one response by passing bytes from a Stream through a Beast parser. Each round feeds
 * `pending` to the parser, then looks for a finished message or a reached cut, and only then
 * receives more or waits. What remains in `pending` matters twice: it may hold the real answer
 * after an interim one, and at the end it rules out reuse of the connection.
 */
#include "net/response_reader.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>

namespace net {

namespace beast = boost::beast;
namespace http = beast::http;

ReadOutcome ReadResponse(Stream& s, bool head, BodyLimits limits, const Waiter& w) {
  ReadOutcome out;
  std::optional<http::response_parser<http::string_body>> parser;
  // A parser handles a single message, so each interim answer needs a new one with the same
  // settings applied again.
  auto fresh_parser = [&] {
    parser.emplace();
    parser->eager(true);
    parser->header_limit(1 << 20);
    // cut_at takes precedence over max: the loop ends the read itself, and a parser limit could
    // fail the long body first. With both zero the body is unbounded.
    if (limits.max > 0 && limits.cut_at == 0) {
      parser->body_limit(limits.max);
    } else {
      parser->body_limit(boost::none);
    }
    // An answer to HEAD may declare a Content-Length with no body behind it; without skip the
    // parser would wait for those bytes.
    if (head) parser->skip(true);
  };
  fresh_parser();
  std::string pending;
  char chunk[16384];
  bool cut = false;
  for (;;) {
    // Feed what has arrived.
    while (!pending.empty() && !parser->is_done()) {
      beast::error_code ec;
      size_t used = parser->put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) {
        out.error = base::Error("malformed response: " + ec.message());
        return out;
      }
      if (used == 0) break;
    }
    if (parser->is_done()) {
      int status = parser->get().result_int();
      if (status / 100 == 1 && status != 101) {  // an interim answer: the real one follows
        fresh_parser();
        continue;
      }
      break;
    }
    if (limits.cut_at > 0 && parser->is_header_done() &&
        parser->get().body().size() >= limits.cut_at) {
      cut = true;  // the rest of the body stays unread
      break;
    }
    auto step = s.Recv(chunk, sizeof(chunk));
    if (!step) {
      out.error = step.error();
      return out;
    }
    if (step->n > 0) {
      out.got_bytes = true;
      pending.append(chunk, step->n);
      continue;
    }
    if (step->want != 0) {
      if (auto ready = w.Wait(s.fd(), step->want); !ready) {
        out.error = ready.error();
        return out;
      }
      continue;
    }
    // No bytes and nothing to wait for means the peer has closed. That properly ends a body with
    // neither a length nor chunked coding, and put_eof completes it; otherwise the message was cut
    // short.
    beast::error_code ec;
    if (parser->got_some()) parser->put_eof(ec);
    if (ec || !parser->is_done()) {
      out.error = base::Error(out.got_bytes ? "unexpected EOF" : "server closed the connection");
      return out;
    }
    break;
  }
  auto msg = parser->release();
  Response res;
  res.status = msg.result_int();
  for (const auto& f : msg) res.headers.Add(std::string(f.name_string()), std::string(f.value()));
  res.body = std::move(msg.body());
  // The last chunk may have carried the body past cut_at, so this only ever shortens it.
  if (cut) res.body.resize(limits.cut_at);
  out.reusable = !cut && msg.keep_alive() && !msg.need_eof() && pending.empty();
  out.response = std::move(res);
  return out;
}

}  // namespace net
