// The alert webhook: each alert goes as a JSON POST of its record (port/alert_channel.h) to the
// configured http:// or https:// URL, through the same HTTP client as the snapshot backend's:
// https:// runs TLS that verifies the server's certificate chain against the trust store and
// its name against the URL's host.
//
// Headers: "X-Vpndeck-Signature" is "sha256=" and the lower-case hex HMAC-SHA-256 of the exact
// body under the secret (only when a secret is set), so that the receiver can tell the post is
// vpndeck's; "X-Vpndeck-Delivery" is the alert's id, the same on every attempt, so that a
// receiver can drop a repeat; "X-Vpndeck-Event" is the alert's kind. A 2xx answer delivers;
// 408, 429, 5xx and no answer at all are worth another try; any other status is a refusal
// (ErrAlertRefused). Error texts name the URL by its scheme, host and port only, since its path
// or query may hold a secret of the receiver's. Safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "usecase/port/alert_channel.h"

namespace net {
class Client;
}

namespace notify {

struct WebhookConfig {
  std::string URL;                     // trimmed
  std::string Secret;                  // trimmed; empty sends no signature (a secret)
  std::chrono::nanoseconds Timeout{};  // of one post; 0 or less means 10 seconds
  std::string CAFile;  // the PEM file trusted for https://; empty means the system's trust store
};

class Webhook final : public usecase::port::AlertChannel {
 public:
  static constexpr std::string_view kSignatureHeader = "X-Vpndeck-Signature";
  static constexpr std::string_view kDeliveryHeader = "X-Vpndeck-Delivery";
  static constexpr std::string_view kEventHeader = "X-Vpndeck-Event";

  // Fails, naming the reason, for a URL it cannot serve: empty, not http:// or https://, no
  // host, user info, a fragment, or (https) a trust store that does not load.
  static base::Result<std::shared_ptr<Webhook>> New(WebhookConfig config);
  ~Webhook() override;

  std::string Name() const override { return "webhook"; }
  base::Status Deliver(const base::ContextPtr& ctx, const usecase::port::Alert& alert) override;

  // "https://host:port": the URL as the log may show it.
  std::string Where() const;
  bool SendsInClearOverNetwork() const;
  bool Signed() const { return !config_.Secret.empty(); }

  // "sha256=" and the lower-case hex HMAC-SHA-256 of `body` under `secret`.
  static std::string Signature(std::string_view secret, std::string_view body);

 private:
  explicit Webhook(WebhookConfig config);
  WebhookConfig config_;
  std::unique_ptr<net::Client> http_;
};

}  // namespace notify
