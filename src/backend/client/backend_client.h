// The client of the remote configuration backend: posts the signed snapshots of the desired
// configuration to POST <base URL>/panel/v1/config/snapshot, over http:// or https:// (TLS with
// certificate and host name verification), with "Authorization: Bearer <token>" only when a
// token is configured. Any status from 200 to 299 is success; the answer's body is read up to
// 1 MiB and no further. No retries, no logging. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "usecase/port/backend.h"

namespace net {
class Client;
}

namespace backend {

struct Config {
  std::string BaseURL;      // trimmed, trailing "/" removed; empty disables the client
  std::string BearerToken;  // trimmed; a secret
  // The limit of one call; 0 or less means 10 seconds.
  std::chrono::nanoseconds Timeout{};
  // The PEM file of the certificates trusted for https://; empty means the system's trust store.
  std::string CAFile;
};

// Why a post failed: the backend's answer (StatusCode > 0), or no answer at all (0).
struct RequestError {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
  bool Temporary = false;  // informational: 0, 429 or 500 and above

  // "backend request failed: code=%s message=%s" without a status,
  // "backend request failed: status=%d code=%s message=%s" with one.
  std::string Text() const;
};

// What a post gave: the answer's body, or why it failed.
class PostAnswer {
 public:
  PostAnswer(std::string body) : body_(std::move(body)) {}  // NOLINT: a body is an answer
  PostAnswer(RequestError error) : error_(std::move(error)) {}  // NOLINT: so is a failure
  explicit operator bool() const { return body_.has_value(); }
  const std::string& operator*() const { return *body_; }
  // Only on failure.
  const RequestError& error() const { return *error_; }

 private:
  std::optional<std::string> body_;
  std::optional<RequestError> error_;
};

// The error an answer that is not 2xx describes: the backend's error envelope
// {"error":{"code":…,"message":…}} (both trimmed), else the whole trimmed body as the message;
// an empty code becomes "http_error", an empty message the status's reason phrase.
RequestError parseAPIError(int status, std::string_view body);

// What of a backend's reply may go into an error that is logged: at most `max_chars`
// characters of it, control characters as blanks, with "..." when cut; and nothing of it when
// it holds one of `secrets` (as sent, or as JSON writes it) or repeats a run of 24 bytes of
// `sent`, the request's body: a backend that echoes its request must not carry the request's
// secrets into the log.
std::string ReplyForLog(std::string_view reply, std::string_view sent,
                        const std::vector<std::string>& secrets, size_t max_chars);

class Client final : public usecase::port::SnapshotBackend {
 public:
  static constexpr std::string_view kSnapshotPath = "/panel/v1/config/snapshot";
  static constexpr std::uint64_t kMaxAnswerBytes = 1 << 20;
  static constexpr std::chrono::seconds kDefaultTimeout{10};
  // How much of a refusal's message and code the error of PublishSnapshot keeps.
  static constexpr size_t kMaxLoggedReplyChars = 80;
  static constexpr size_t kMaxLoggedCodeChars = 40;

  // Fails, naming the reason, when a base URL is set that this client cannot serve: not
  // http:// or https://, no host, user info, a query or a fragment, or (https) a trust store
  // that does not load. Secrets are not part of the text.
  static base::Result<std::shared_ptr<Client>> New(Config config);
  ~Client() override;

  // The base URL is not empty.
  bool Enabled() const;
  const std::string& BaseURL() const { return config_.BaseURL; }
  // The base URL is plain http:// to a host other than loopback ("localhost", 127.0.0.0/8,
  // ::1): what is posted crosses the network unencrypted.
  bool SendsInClearOverNetwork() const;

  // Posts the snapshot; fails with the RequestError's text, in which what the backend replied
  // (its code and message) is cut to a short prefix (ReplyForLog), since the text is logged.
  base::Status PublishSnapshot(const base::ContextPtr& ctx,
                               const usecase::port::SnapshotPublishRequest& request) override;

  // The one transport routine: posts `payload_json` to the base URL followed by `path` and gives
  // the answer's body (at most 1 MiB) on 2xx. Failures: Code "backend_disabled" without a base
  // URL; "request_failed" (status 0, temporary) when no answer came (connection failure, time
  // limit, cancelled context), with the transport's error text as the message; else the
  // answer's error (parseAPIError).
  PostAnswer postJSON(const base::ContextPtr& ctx, std::string_view path,
                      const std::string& payload_json) const;

 private:
  explicit Client(Config config);

  Config config_;
  std::unique_ptr<net::Client> http_;
};

}  // namespace backend
