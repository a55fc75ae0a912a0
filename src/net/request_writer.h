// The client's side of sending a request: where an http:// or https:// URL leads, the request in
// HTTP/1.1 wire form, and sending it over a connection. Internal to the client (client.h).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "net/client_connection.h"
#include "net/http.h"

namespace net {

// The parts of an http:// or https:// URL a request needs.
struct Url {
  bool tls = false;  // https://
  std::string host;  // without brackets
  std::string port;  // the scheme's default when the URL names none
  std::string host_header;
  std::string target;  // path and query, "/" at least
};
// Fails, naming the reason, for another scheme, no host, or user info.
base::Result<Url> ParseURL(std::string_view url);

// The request in wire form: its headers but "Host", "Content-Length" and "Transfer-Encoding"
// (set here), and its body. A header name or value that would split the message fails.
base::Result<std::string> EncodeRequest(const Request& req, const Url& url);

// Sends the request. A server may answer before it has read all of it (a 413 for a body over
// its limit): when the answer starts arriving, sending stops and `answered_early` is set. Over
// TLS, bytes arriving while sending may be the protocol's own records, so there the whole
// request is always sent.
base::Status WriteRequest(Stream& s, std::string_view data, const Waiter& w, bool* wrote_any,
                          bool* answered_early);

}  // namespace net
