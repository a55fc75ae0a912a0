#include "backend/client/backend_client.h"

#include <utility>

#include "base/json.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "net/client.h"

namespace backend {
namespace {

// The backend's error envelope: {"error":{"code":…,"message":…}}.
struct BackendError {
  std::string code;
  std::string message;
  static const base::json::Fields<BackendError>& JsonFields() {
    using base::json::F;
    // Built once, on the first call, and shared by later decodes; initialization of a function
    // static is thread-safe.
    static const base::json::Fields<BackendError> f = {
        F("code", &BackendError::code),
        F("message", &BackendError::message),
    };
    return f;
  }
};
struct ErrorEnvelope {
  BackendError error;
  static const base::json::Fields<ErrorEnvelope>& JsonFields() {
    using base::json::F;
    static const base::json::Fields<ErrorEnvelope> f = {F("error", &ErrorEnvelope::error)};
    return f;
  }
};

// Blank counts as empty, but a value that is kept is returned untrimmed.
std::string fallbackString(std::string value, std::string_view fallback) {
  return base::TrimSpace(value).empty() ? std::string(fallback) : value;
}

// Zero and negative values both select the default.
std::chrono::nanoseconds effectiveTimeout(std::chrono::nanoseconds t) {
  return t > std::chrono::nanoseconds::zero() ? t : Client::kDefaultTimeout;
}

// Why the client cannot serve `url`, or Ok. The texts name the URL's parts, never the URL.
base::Status checkBaseURL(const std::string& url, const net::Client& http) {
  // Request paths are appended to the end of this URL, so after a "?" or "#" they would land in
  // the query or fragment.
  if (url.find_first_of("?#") != std::string::npos) {
    return base::Fail("backend URL must not have a query or a fragment");
  }
  if (auto st = http.Prepare(url); !st) return base::Wrap("backend URL", st.error());
  return base::Ok();
}

}  // namespace

std::string RequestError::Text() const {
  if (StatusCode == 0) return "backend request failed: code=" + Code + " message=" + Message;
  return "backend request failed: status=" + std::to_string(StatusCode) + " code=" + Code +
         " message=" + Message;
}

// A body that does not decode as the envelope becomes the message itself: status 503 with the
// plain text "down" gives code "http_error", message "down" and Temporary true. An empty body
// leaves the message to the status text.
RequestError parseAPIError(int status, std::string_view body) {
  std::string code, message;
  if (!body.empty()) {
    auto envelope = base::json::Decode<ErrorEnvelope>(body, base::json::Mode::kLenient);
    if (envelope) {
      code = base::TrimSpaceCopy(envelope->error.code);
      message = base::TrimSpaceCopy(envelope->error.message);
    } else {
      message = base::TrimSpaceCopy(body);
    }
  }
  RequestError e;
  e.StatusCode = status;
  e.Code = fallbackString(std::move(code), "http_error");
  e.Message = fallbackString(std::move(message), net::StatusText(status));
  // Server errors and 429 (too many requests) may pass with time; other statuses are marked as
  // lasting.
  e.Temporary = status >= 500 || status == 429;
  return e;
}

Client::Client(Config config) : config_(std::move(config)) {
  net::ClientOptions opts;
  opts.timeout = effectiveTimeout(config_.Timeout);
  opts.body_read_limit = kMaxAnswerBytes;
  opts.tls_ca_file = config_.CAFile;
  http_ = std::make_unique<net::Client>(std::move(opts));
}

Client::~Client() = default;

base::Result<std::shared_ptr<Client>> Client::New(Config config) {
  config.BaseURL = base::TrimSpaceCopy(config.BaseURL);
  while (config.BaseURL.ends_with('/')) config.BaseURL.pop_back();
  config.BearerToken = base::TrimSpaceCopy(config.BearerToken);
  std::shared_ptr<Client> c(new Client(std::move(config)));
  if (c->Enabled()) RETURN_IF_ERROR(checkBaseURL(c->config_.BaseURL, *c->http_));
  return c;
}

bool Client::Enabled() const { return !config_.BaseURL.empty(); }

bool Client::SendsInClearOverNetwork() const {
  return net::SendsInClearOverNetwork(config_.BaseURL);
}

base::Status Client::PublishSnapshot(const base::ContextPtr& ctx,
                                     const usecase::port::SnapshotPublishRequest& request) {
  const std::string body = base::json::Encode(request);
  auto answer = postJSON(ctx, kSnapshotPath, body);
  if (answer) return base::Ok();
  RequestError err = answer.error();
  if (err.StatusCode != 0) {
    // The reply is the backend's text: it goes into the log only short and without anything
    // that was sent.
    std::vector<std::string> secrets = {config_.BearerToken, request.network_access_policy.WiFiPSK};
    // Each node's password is in the body that was sent, so each one is searched for in the reply.
    for (const auto& n : request.nodes) secrets.push_back(n.node.Password);
    err.Code = ReplyForLog(err.Code, body, secrets, kMaxLoggedCodeChars);
    err.Message = ReplyForLog(err.Message, body, secrets, kMaxLoggedReplyChars);
  }
  return base::Fail(err.Text());
}

// Withholds the whole reply if it contains a secret or any 24-byte run of what was sent; otherwise
// returns it cut to max_chars with control characters blanked.
std::string ReplyForLog(std::string_view reply, std::string_view sent,
                        const std::vector<std::string>& secrets, size_t max_chars) {
  constexpr std::string_view kWithheld = "(reply not logged: it repeats what was sent)";
  constexpr size_t kEchoRun = 24;
  for (const std::string& secret : secrets) {
    std::string_view s = base::TrimSpace(secret);
    if (s.empty()) continue;
    // A secret can come back in its JSON form: a"b is sent as a\"b, which a search for the plain
    // text would miss. Both forms are looked for.
    base::json::Writer w;
    w.String(s);
    const std::string as_json = w.Take();  // with its quotes
    std::string_view escaped = std::string_view(as_json).substr(1, as_json.size() - 2);
    if (reply.find(s) != std::string_view::npos || reply.find(escaped) != std::string_view::npos) {
      return std::string(kWithheld);
    }
  }
  // Slides a 24-byte window over the reply: 30 bytes give the starts 0 to 6. A reply shorter than
  // 24 bytes is never compared here, so short common words do not withhold it.
  for (size_t at = 0; at + kEchoRun <= reply.size(); ++at) {
    if (sent.find(reply.substr(at, kEchoRun)) != std::string_view::npos) {
      return std::string(kWithheld);
    }
  }
  std::string out;
  size_t chars = 0;
  for (size_t pos = 0; pos < reply.size();) {
    // Reached only while text remains, so a reply of exactly max_chars characters gets no "...".
    if (chars == max_chars) return out + "...";
    size_t start = pos;
    // Moves pos past the character, so the limit counts characters and never cuts through a UTF-8
    // sequence.
    char32_t cp = base::DecodeUtf8(reply, pos);
    ++chars;
    // Line breaks, escape codes, DEL and the C1 controls become spaces, so a reply cannot split a
    // log line or steer a terminal.
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      out += ' ';
    } else {
      out.append(reply.substr(start, pos - start));
    }
  }
  return out;
}

PostAnswer Client::postJSON(const base::ContextPtr& ctx, std::string_view path,
                            const std::string& payload_json) const {
  if (!Enabled()) {
    return RequestError{0, "backend_disabled", "backend URL is not configured"};
  }
  net::Request req;
  req.method = "POST";
  req.target = config_.BaseURL + std::string(path);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  if (!config_.BearerToken.empty())
    req.headers.Set("Authorization", "Bearer " + config_.BearerToken);
  req.body = payload_json;
  auto answer = http_->Do(ctx, req);
  if (!answer) {
    // No answer arrived, so the failure is marked temporary, unlike the missing URL above.
    return RequestError{0, "request_failed", answer.error().Text(), true};
  }
  if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);
  return parseAPIError(answer->status, answer->body);
}

}  // namespace backend
