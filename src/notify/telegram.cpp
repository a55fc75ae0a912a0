#include "notify/telegram.h"

#include "base/json_codec.h"
#include "base/strings.h"
#include "notify/channel_http.h"

namespace notify {
namespace {

using base::json::F;

struct SendMessage {
  std::string chat_id;
  std::string text;
  bool disable_web_page_preview = true;
  static const base::json::Fields<SendMessage>& JsonFields() {
    static const base::json::Fields<SendMessage> f = {
        F("chat_id", &SendMessage::chat_id),
        F("text", &SendMessage::text),
        F("disable_web_page_preview", &SendMessage::disable_web_page_preview),
    };
    return f;
  }
};

// What the Bot API answers, of which only this is read.
struct APIAnswer {
  bool ok = false;
  std::string description;
  static const base::json::Fields<APIAnswer>& JsonFields() {
    static const base::json::Fields<APIAnswer> f = {
        F("ok", &APIAnswer::ok),
        F("description", &APIAnswer::description),
    };
    return f;
  }
};

constexpr size_t kMaxDescriptionChars = 120;

}  // namespace

Telegram::Telegram(TelegramConfig config) : config_(std::move(config)) {
  http_ = newClient(config_.Timeout, config_.CAFile);
}

Telegram::~Telegram() = default;

base::Result<std::shared_ptr<Telegram>> Telegram::New(TelegramConfig config) {
  config.APIBase = base::TrimSpaceCopy(config.APIBase);
  while (config.APIBase.ends_with('/')) config.APIBase.pop_back();
  config.Token = base::TrimSpaceCopy(config.Token);
  config.Chat = base::TrimSpaceCopy(config.Chat);
  if (config.Token.empty()) return base::Fail("VPNDECK_ALERT_TELEGRAM_TOKEN is not set");
  if (config.Chat.empty()) return base::Fail("VPNDECK_ALERT_TELEGRAM_CHAT is not set");
  // The token goes into the address's path: one that would change the address is refused.
  if (config.Token.find_first_of("/?#% \t") != std::string::npos) {
    return base::Fail("VPNDECK_ALERT_TELEGRAM_TOKEN holds a character a bot token has not");
  }
  std::shared_ptr<Telegram> t(new Telegram(std::move(config)));
  RETURN_IF_ERROR(checkURL("Telegram Bot API address", t->config_.APIBase, *t->http_, false));
  return t;
}

bool Telegram::SendsInClearOverNetwork() const {
  return net::SendsInClearOverNetwork(config_.APIBase);
}

std::string Telegram::scrubbed(std::string text) const {
  return base::ReplaceAll(text, config_.Token, "<token>");
}

std::string Telegram::Text(const usecase::port::Alert& alert) {
  std::string text = "vpndeck: " + alert.Title + "\n" + alert.Message + "\n";
  if (!alert.NodeID.empty()) text += "node " + alert.NodeID + "\n";
  text += alert.At.Format();
  return cutText(text, kMaxTextChars);
}

base::Status Telegram::Deliver(const base::ContextPtr& ctx, const usecase::port::Alert& alert) {
  net::Request req;
  req.method = "POST";
  req.target = config_.APIBase + "/bot" + config_.Token + "/sendMessage";
  req.body = base::json::Encode(SendMessage{.chat_id = config_.Chat, .text = Text(alert)});
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  const std::string where = "telegram " + whereOf(config_.APIBase);
  auto answer = http_->Do(ctx, req);
  if (!answer) return base::Fail(where + ": no answer: " + scrubbed(answer.error().Text()));
  APIAnswer api;
  const bool decoded =
      static_cast<bool>(base::json::DecodeInto(answer->body, api, base::json::Mode::kLenient));
  if (answer->status >= 200 && answer->status <= 299 && decoded && api.ok) return base::Ok();
  std::string text = where + ": status " + std::to_string(answer->status);
  if (!api.description.empty()) {
    text += ": " + cutText(scrubbed(api.description), kMaxDescriptionChars);
  }
  if (retryable(answer->status) || (answer->status >= 200 && answer->status <= 299)) {
    return base::Fail(text);
  }
  return base::Fail(base::Wrap(text, usecase::port::ErrAlertRefused));
}

}  // namespace notify
