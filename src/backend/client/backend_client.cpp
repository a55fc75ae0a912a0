#include "backend/client/backend_client.h"

#include <utility>

#include "base/json_codec.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "net/client.h"

namespace backend {
namespace {

// The backend's error envelope: {"error":{"code":…,"message":…}}.
struct apiError {
  std::string code;
  std::string message;
  static const base::json::Fields<apiError>& JsonFields() {
    using base::json::F;
    static const base::json::Fields<apiError> f = {
        F("code", &apiError::code),
        F("message", &apiError::message),
    };
    return f;
  }
};
struct apiErrorEnvelope {
  apiError error;
  static const base::json::Fields<apiErrorEnvelope>& JsonFields() {
    using base::json::F;
    static const base::json::Fields<apiErrorEnvelope> f = {F("error", &apiErrorEnvelope::error)};
    return f;
  }
};

std::string fallbackString(std::string value, std::string_view fallback) {
  return base::TrimSpace(value).empty() ? std::string(fallback) : value;
}

std::chrono::nanoseconds effectiveTimeout(std::chrono::nanoseconds t) {
  return t > std::chrono::nanoseconds::zero() ? t : Client::kDefaultTimeout;
}

bool isLoopbackHost(const std::string& host) {
  if (base::EqualFoldAscii(host, "localhost")) return true;
  auto addr = base::IPAddr::Parse(host);
  if (!addr) return false;
  if (addr->Is4()) return addr->Bytes()[0] == 127;
  return *addr == *base::IPAddr::Parse("::1");
}

// Why the client cannot serve `url`, or Ok. The texts name the URL's parts, never the URL.
base::Status checkBaseURL(const std::string& url, const net::Client& http) {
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

RequestError parseAPIError(int status, std::string_view body) {
  std::string code, message;
  if (!body.empty()) {
    auto envelope = base::json::Decode<apiErrorEnvelope>(body, base::json::Mode::kLenient);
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
  auto endpoint = net::ParseEndpoint(config_.BaseURL);
  return endpoint && !endpoint->tls && !isLoopbackHost(endpoint->host);
}

base::Status Client::PublishSnapshot(const base::ContextPtr& ctx,
                                     const usecase::port::SnapshotPublishRequest& request) {
  auto answer = postJSON(ctx, kSnapshotPath, base::json::Encode(request));
  if (!answer) return base::Fail(answer.error().Text());
  return base::Ok();
}

std::expected<std::string, RequestError> Client::postJSON(const base::ContextPtr& ctx,
                                                          std::string_view path,
                                                          const std::string& payload_json) const {
  if (!Enabled()) {
    return std::unexpected(RequestError{0, "backend_disabled", "backend URL is not configured"});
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
    return std::unexpected(RequestError{0, "request_failed", answer.error().Text(), true});
  }
  if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);
  return std::unexpected(parseAPIError(answer->status, answer->body));
}

}  // namespace backend
