/*
 * Takes a request from URL to socket: ParseURL splits the address into the Url that EncodeRequest
 * reads its target and Host from, and WriteRequest sends a finished string over a Stream. The
 * functions share no state beyond the values passed between them. Failures travel back as
 * base::Result or base::Status, and EncodeRequest turns exceptions thrown while building the
 * message into the same form.
 */
#include "net/request_writer.h"

#include <boost/beast/http.hpp>
#include <sstream>

#include "base/strings.h"

namespace net {

namespace http = boost::beast::http;

base::Result<Url> ParseURL(std::string_view url) {
  Url out;
  std::string_view default_port = "80";
  if (url.starts_with("https://")) {
    out.tls = true;
    default_port = "443";
    url.remove_prefix(std::string_view("https://").size());
  } else if (url.starts_with("http://")) {
    url.remove_prefix(std::string_view("http://").size());
  } else {
    size_t colon = url.find("://");
    if (colon == std::string_view::npos)
      return base::Fail("unsupported URL (want http:// or https://host/...)");
    return base::Fail("unsupported protocol scheme " + base::Quote(url.substr(0, colon)));
  }
  size_t slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? "" : url.substr(slash);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return base::Fail("user info in URL");
  // Kept as written, brackets and port included, while host and port are taken apart below for
  // connecting.
  out.host_header = std::string(authority);
  std::string_view host = authority, port = default_port;
  // A bracketed IPv6 address has colons of its own, so the port is sought only after the bracket:
  // "[::1]:8080" gives host "::1" and port "8080".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return base::Fail("no host in URL");
  // "host:" with nothing after the colon gets the scheme's port.
  if (port.empty()) port = default_port;
  out.host = std::string(host);
  out.port = std::string(port);
  out.target = rest.empty() ? "/" : std::string(rest);
  if (out.target[0] == '?') out.target = "/" + out.target;
  return out;
}

base::Result<std::string> EncodeRequest(const Request& req, const Url& url) {
  try {
    http::request<http::string_body> msg;
    msg.method_string(req.method);
    msg.target(url.target);
    msg.version(11);
    for (const auto& [name, value] : req.headers) {
      // These are set below from the Url and the body; a copied Content-Length could disagree with
      // the body actually sent.
      if (base::EqualFoldAscii(name, "Host") || base::EqualFoldAscii(name, "Content-Length") ||
          base::EqualFoldAscii(name, "Transfer-Encoding")) {
        continue;
      }
      if (name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        return base::Fail("invalid header field " + base::Quote(name));
      }
      // insert keeps repeated fields of one name, where set would replace the earlier ones.
      msg.insert(name, value);
    }
    msg.set(http::field::host, url.host_header);
    msg.body() = req.body;
    // Works out the framing fields from the body, so it has to come after the body is assigned.
    msg.prepare_payload();
    std::ostringstream os;
    os << msg;
    return std::move(os).str();
  } catch (const std::exception& e) {
    return base::Fail("build request: " + base::SysMessage(e.what()));
  }
}

base::Status WriteRequest(Stream& s, std::string_view data, const Waiter& w, bool* wrote_any,
                          bool* answered_early) {
  while (!data.empty()) {
    ASSIGN_OR_RETURN(IoStep step, s.Send(data));
    if (step.n > 0) {
      *wrote_any = true;
      data.remove_prefix(step.n);
      continue;
    }
    // TLS may have to read before it can write, so the wait is for whatever step.want names.
    if (s.IsTls()) {
      ASSIGN_OR_RETURN([[maybe_unused]] short ready, w.Wait(s.fd(), step.want));
      continue;
    }
    ASSIGN_OR_RETURN(short ready, w.Wait(s.fd(), POLLOUT | POLLIN));
    // Readable wins even if the socket is writable too. The call then returns Ok with part of the
    // data unsent, so only answered_early tells this from a full send.
    if (ready & POLLIN) {
      *answered_early = true;
      return base::Ok();
    }
  }
  return base::Ok();
}

}  // namespace net
