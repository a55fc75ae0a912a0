// Alerts as messages of a Telegram bot: each alert is one sendMessage call of the Bot API,
// POST <base>/bot<token>/sendMessage with {"chat_id", "text", "disable_web_page_preview"}, as
// plain text (no markup is parsed, so nothing in an alert can format or link). The base
// address is a setting, so that tests talk to a fake on loopback; https:// is verified as the
// webhook's is. The bot's token is part of the address and a secret: it is never logged, and
// every error text has it cut out. An answer with "ok": true delivers; 429, 5xx and no answer
// are worth another try; any other answer is a refusal (ErrAlertRefused) with the API's
// description. Safe for concurrent use.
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

inline constexpr std::string_view kTelegramAPI = "https://api.telegram.org";

struct TelegramConfig {
  std::string APIBase = std::string(kTelegramAPI);  // trimmed, trailing "/" removed
  std::string Token;                                // trimmed (a secret)
  std::string Chat;                                 // trimmed: a chat id or "@channel"
  std::chrono::nanoseconds Timeout{};               // of one call; 0 or less means 10 seconds
  std::string CAFile;
};

class Telegram final : public usecase::port::AlertChannel {
 public:
  // The longest text sent; Telegram takes 4,096 characters.
  static constexpr size_t kMaxTextChars = 3500;

  // Fails, naming the reason, without a token or a chat, or for a base address it cannot serve
  // (as the webhook's URL, and also with a query).
  static base::Result<std::shared_ptr<Telegram>> New(TelegramConfig config);
  ~Telegram() override;

  std::string Name() const override { return "telegram"; }
  base::Status Deliver(const base::ContextPtr& ctx, const usecase::port::Alert& alert) override;

  const std::string& APIBase() const { return config_.APIBase; }
  bool SendsInClearOverNetwork() const;

  // The message for `alert`: its title, its message, the node and the time, one a line.
  static std::string Text(const usecase::port::Alert& alert);

 private:
  explicit Telegram(TelegramConfig config);
  // `text` with the token cut out.
  std::string scrubbed(std::string text) const;

  TelegramConfig config_;
  std::unique_ptr<net::Client> http_;
};

}  // namespace notify
