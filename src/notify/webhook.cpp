#include "notify/webhook.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/json_codec.h"
#include "base/strings.h"
#include "notify/channel_http.h"

namespace notify {

Webhook::Webhook(WebhookConfig config) : config_(std::move(config)) {
  http_ = newClient(config_.Timeout, config_.CAFile);
}

Webhook::~Webhook() = default;

base::Result<std::shared_ptr<Webhook>> Webhook::New(WebhookConfig config) {
  config.URL = base::TrimSpaceCopy(config.URL);
  config.Secret = base::TrimSpaceCopy(config.Secret);
  std::shared_ptr<Webhook> w(new Webhook(std::move(config)));
  RETURN_IF_ERROR(checkURL("alert webhook URL", w->config_.URL, *w->http_, true));
  return w;
}

std::string Webhook::Where() const { return whereOf(config_.URL); }

bool Webhook::SendsInClearOverNetwork() const { return net::SendsInClearOverNetwork(config_.URL); }

std::string Webhook::Signature(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  return "sha256=" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

base::Status Webhook::Deliver(const base::ContextPtr& ctx, const usecase::port::Alert& alert) {
  net::Request req;
  req.method = "POST";
  req.target = config_.URL;
  req.body = base::json::Encode(alert);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  req.headers.Set("User-Agent", "vpndeck");
  req.headers.Set(std::string(kDeliveryHeader), alert.ID);
  req.headers.Set(std::string(kEventHeader), alert.Kind);
  if (Signed()) req.headers.Set(std::string(kSignatureHeader), Signature(config_.Secret, req.body));
  const std::string where = "webhook " + Where();
  auto answer = http_->Do(ctx, req);
  if (!answer) {
    return base::Fail(
        where + ": no answer: " + base::ReplaceAll(answer.error().Text(), config_.URL, Where()));
  }
  if (answer->status >= 200 && answer->status <= 299) return base::Ok();
  const std::string status = where + ": status " + std::to_string(answer->status);
  if (retryable(answer->status)) return base::Fail(status);
  return base::Fail(base::Wrap(status, usecase::port::ErrAlertRefused));
}

}  // namespace notify
