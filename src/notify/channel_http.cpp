#include "notify/channel_http.h"

#include "base/strings.h"

namespace notify {

std::unique_ptr<net::Client> newClient(std::chrono::nanoseconds timeout,
                                       const std::string& ca_file) {
  net::ClientOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      timeout > std::chrono::nanoseconds::zero() ? timeout : kDefaultTimeout);
  // A receiver's answer only says yes or no: what is read of it stays small.
  opts.body_read_limit = 64 << 10;
  opts.tls_ca_file = ca_file;
  return std::make_unique<net::Client>(std::move(opts));
}

base::Status checkURL(std::string_view what, const std::string& url, const net::Client& http,
                      bool query_allowed) {
  const std::string name(what);
  if (url.empty()) return base::Fail(name + " is empty");
  if (url.find('#') != std::string::npos) return base::Fail(name + " must not have a fragment");
  if (!query_allowed && url.find('?') != std::string::npos) {
    return base::Fail(name + " must not have a query");
  }
  if (auto st = http.Prepare(url); !st) return base::Wrap(name, st.error());
  return base::Ok();
}

std::string whereOf(const std::string& url) {
  auto endpoint = net::ParseEndpoint(url);
  if (!endpoint) return "(unusable URL)";
  const bool v6 = endpoint->host.find(':') != std::string::npos;
  return std::string(endpoint->tls ? "https://" : "http://") + (v6 ? "[" : "") + endpoint->host +
         (v6 ? "]" : "") + ":" + endpoint->port;
}

bool retryable(int status) { return status == 408 || status == 429 || status >= 500; }

std::string cutText(std::string_view text, size_t max_chars) {
  size_t pos = 0, chars = 0;
  while (pos < text.size() && chars < max_chars) {
    base::DecodeUtf8(text, pos);
    ++chars;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "...";
}

}  // namespace notify
