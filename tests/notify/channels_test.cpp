// The alert channels against the tests' own loopback receiver: the webhook's body, headers and
// signature (checked here with OpenSSL from the bytes received), the Telegram bot's call, which
// answers are worth another try and which are refusals, https through a certificate made at test
// time, the addresses refused at start, and no secret in any error text.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "notify/telegram.h"
#include "notify/webhook.h"
#include "support/test_backend.h"
#include "support/test_pki.h"

namespace notify {
namespace {

using testsupport::BackendAnswer;
using testsupport::TestBackend;
using usecase::port::ErrAlertRefused;

const base::ContextPtr kBg = base::Context::Background();

usecase::port::Alert alert() {
  return {.ID = "alert_1773187231000000000",
          .Kind = "node_down",
          .Severity = "warning",
          .NodeID = "sstp_office",
          .Title = "sstp_office is down",
          .Message = "route_missing: route to 10.1.0.0/24 is not present on host",
          .At = base::Time::FromUnix(1773187201)};
}

// The receiver's own check: HMAC-SHA-256 of the bytes received, in lower-case hex.
std::string hmacHex(const std::string& key, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  static const char* kDigits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kDigits[mac[i] >> 4];
    hex += kDigits[mac[i] & 15];
  }
  return hex;
}

std::shared_ptr<Webhook> webhook(WebhookConfig c) {
  auto w = Webhook::New(std::move(c));
  EXPECT_TRUE(w) << w.error().Text();
  return w ? *w : nullptr;
}

TEST(WebhookTest, PostsTheAlertSigned) {
  TestBackend receiver;
  auto hook = webhook({.URL = receiver.URL() + "/hooks/vpndeck?team=ops", .Secret = " s3cret "});
  ASSERT_TRUE(hook->Deliver(kBg, alert()));
  ASSERT_EQ(receiver.Count(), 1);
  const auto got = receiver.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/hooks/vpndeck?team=ops");
  EXPECT_EQ(got.content_type, "application/json");
  EXPECT_EQ(got.body,
            R"({"id":"alert_1773187231000000000","kind":"node_down","severity":"warning",)"
            R"("node_id":"sstp_office","title":"sstp_office is down",)"
            R"("message":"route_missing: route to 10.1.0.0/24 is not present on host",)"
            R"("at":"2026-03-11T00:00:01Z"})");
  // The secret is trimmed as every secret of the settings is; the receiver signs the bytes it
  // got with it.
  EXPECT_EQ(got.headers.at("x-vpndeck-signature"), "sha256=" + hmacHex("s3cret", got.body));
  EXPECT_NE(got.headers.at("x-vpndeck-signature"), "sha256=" + hmacHex("other", got.body));
  EXPECT_EQ(got.headers.at("x-vpndeck-delivery"), "alert_1773187231000000000");
  EXPECT_EQ(got.headers.at("x-vpndeck-event"), "node_down");

  auto unsigned_hook = webhook({.URL = receiver.URL()});
  EXPECT_FALSE(unsigned_hook->Signed());
  ASSERT_TRUE(unsigned_hook->Deliver(kBg, alert()));
  EXPECT_FALSE(receiver.Requests()[1].headers.contains("x-vpndeck-signature"));
}

TEST(WebhookTest, AnswersWorthAnotherTryAndRefusals) {
  TestBackend receiver;
  struct Case {
    int status;
    bool ok, refused;
  } cases[] = {{200, true, false},  {204, true, false},  {408, false, false}, {429, false, false},
               {500, false, false}, {503, false, false}, {400, false, true},  {401, false, true},
               {404, false, true},  {301, false, true}};
  int n = 0;
  for (const Case& c : cases) {
    receiver.Script([&](int) { return BackendAnswer{.status = c.status, .body = ""}; });
    auto hook = webhook({.URL = receiver.URL() + "/secret-path/T0K3N?key=K3Y"});
    base::Status st = hook->Deliver(kBg, alert());
    ++n;
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.status;
    if (st) continue;
    EXPECT_EQ(base::Is(st.error(), ErrAlertRefused), c.refused) << c.status;
    EXPECT_TRUE(st.error().Text().starts_with(
        "webhook http://127.0.0.1:" + std::to_string(receiver.Port()) + ": status " +
        std::to_string(c.status)))
        << st.error().Text();
  }
  EXPECT_EQ(receiver.Count(), n);
  // No answer at all: worth another try, and the URL's path and query stay out of the text.
  receiver.Script([](int) { return BackendAnswer{.no_answer = true}; });
  auto hook = webhook({.URL = receiver.URL() + "/secret-path/T0K3N?key=K3Y"});
  base::Status st = hook->Deliver(kBg, alert());
  ASSERT_FALSE(st);
  EXPECT_FALSE(base::Is(st.error(), ErrAlertRefused));
  EXPECT_EQ(st.error().Text().find("T0K3N"), std::string::npos) << st.error().Text();
  EXPECT_EQ(st.error().Text().find("K3Y"), std::string::npos) << st.error().Text();
}

TEST(WebhookTest, RefusesAddressesItCannotServe) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"", "alert webhook URL is empty"},
      {"ftp://hooks.example/x", "alert webhook URL: unsupported protocol scheme \"ftp\""},
      {"hooks.example/x", "alert webhook URL: unsupported URL (want http:// or https://host/...)"},
      {"https://user:pw@hooks.example/x", "alert webhook URL: user info in URL"},
      {"https:///x", "alert webhook URL: no host in URL"},
      {"https://hooks.example/x#part", "alert webhook URL must not have a fragment"},
  };
  for (const Case& c : cases) {
    auto w = Webhook::New({.URL = c.url});
    ASSERT_FALSE(w) << c.url;
    EXPECT_EQ(w.error().Text(), c.want);
  }
  struct Clear {
    std::string url;
    bool clear;
  } clears[] = {{"http://hooks.example/x", true},
                {"http://127.0.0.1:9/x", false},
                {"http://localhost/x", false},
                {"http://[::1]:9/x", false},
                {"https://hooks.example/x", false}};
  for (const Clear& c : clears)
    EXPECT_EQ(webhook({.URL = c.url})->SendsInClearOverNetwork(), c.clear) << c.url;
}

TEST(WebhookTest, PostsOverVerifiedTLS) {
  auto dir =
      std::filesystem::temp_directory_path() / ("vpndeck-notify-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pki = testsupport::MakeTestPKI(dir, "", "vpndeck test CA", {"localhost"}, {"127.0.0.1"});
  {
    TestBackend receiver({.cert_file = pki.cert_file, .key_file = pki.key_file});
    auto trusting = webhook({.URL = receiver.URL("localhost") + "/h", .CAFile = pki.ca_file});
    auto st = trusting->Deliver(kBg, alert());
    EXPECT_TRUE(st) << st.error().Text();
    // The system's trust store does not know the test's authority: nothing is delivered.
    auto refusing = webhook({.URL = receiver.URL("localhost") + "/h"});
    st = refusing->Deliver(kBg, alert());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("certificate verify failed"), std::string::npos)
        << st.error().Text();
    EXPECT_EQ(receiver.Count(), 1);
  }
  std::filesystem::remove_all(dir);
}

constexpr char kToken[] = "123456:AAbbCCdd-eeFF";

TEST(TelegramTest, SendsOneMessagePerAlert) {
  TestBackend api;
  api.Script([](int) { return BackendAnswer{.body = R"({"ok":true,"result":{"message_id":7}})"}; });
  auto bot = Telegram::New({.APIBase = api.URL() + "/", .Token = kToken, .Chat = " -1001234 "});
  ASSERT_TRUE(bot) << bot.error().Text();
  ASSERT_TRUE((*bot)->Deliver(kBg, alert()));
  ASSERT_EQ(api.Count(), 1);
  const auto got = api.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(got.body,
            R"({"chat_id":"-1001234","text":"vpndeck: sstp_office is down\nroute_missing: route )"
            R"(to 10.1.0.0/24 is not present on host\nnode sstp_office\n2026-03-11T00:00:01Z",)"
            R"("disable_web_page_preview":true})");
  EXPECT_FALSE(got.headers.contains("x-vpndeck-signature"));
}

TEST(TelegramTest, AnswersAndTheTokenNeverInAText) {
  TestBackend api;
  auto bot = *Telegram::New({.APIBase = api.URL(), .Token = kToken, .Chat = "@ops"});
  struct Case {
    BackendAnswer answer;
    bool ok, refused;
    std::string want;  // the error text after "telegram http://127.0.0.1:<port>: "
  } cases[] = {
      {{.body = R"({"ok":true})"}, true, false, ""},
      {{.status = 429,
        .body =
            R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 3"})"},
       false,
       false,
       "status 429: Too Many Requests: retry after 3"},
      {{.status = 502, .body = "Bad Gateway", .content_type = "text/html"},
       false,
       false,
       "status 502"},
      {{.status = 401, .body = R"({"ok":false,"error_code":401,"description":"Unauthorized"})"},
       false,
       true,
       "status 401: Unauthorized: alert refused by the receiver"},
      {{.status = 400,
        .body = std::string(R"({"ok":false,"description":"Bad Request: bot )") + kToken +
                R"( can't send"})"},
       false,
       true,
       "status 400: Bad Request: bot <token> can't send: alert refused by the receiver"},
  };
  for (const Case& c : cases) {
    api.Script([&](int) { return c.answer; });
    base::Status st = bot->Deliver(kBg, alert());
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.want;
    if (st) continue;
    EXPECT_EQ(base::Is(st.error(), ErrAlertRefused), c.refused) << c.want;
    EXPECT_EQ(st.error().Text(),
              "telegram http://127.0.0.1:" + std::to_string(api.Port()) + ": " + c.want);
  }
  api.Script([](int) { return BackendAnswer{.no_answer = true}; });
  base::Status st = bot->Deliver(kBg, alert());
  ASSERT_FALSE(st);
  EXPECT_FALSE(base::Is(st.error(), ErrAlertRefused));
  EXPECT_EQ(st.error().Text().find(kToken), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("<token>"), std::string::npos) << st.error().Text();
}

TEST(TelegramTest, RefusedSettings) {
  struct Case {
    TelegramConfig config;
    std::string want;
  } cases[] = {
      {{.Token = "", .Chat = "1"}, "VPNDECK_ALERT_TELEGRAM_TOKEN is not set"},
      {{.Token = kToken, .Chat = "  "}, "VPNDECK_ALERT_TELEGRAM_CHAT is not set"},
      {{.Token = "12/../x", .Chat = "1"},
       "VPNDECK_ALERT_TELEGRAM_TOKEN holds a character a bot token has not"},
      {{.APIBase = "telegram.example", .Token = kToken, .Chat = "1"},
       "Telegram Bot API address: unsupported URL (want http:// or https://host/...)"},
      {{.APIBase = "https://api.example/?x=1", .Token = kToken, .Chat = "1"},
       "Telegram Bot API address must not have a query"},
  };
  for (const Case& c : cases) {
    auto t = Telegram::New(c.config);
    ASSERT_FALSE(t) << c.want;
    EXPECT_EQ(t.error().Text(), c.want);
    EXPECT_EQ(t.error().Text().find(kToken), std::string::npos);
  }
  // The default address is Telegram's own, over TLS.
  auto real = Telegram::New({.Token = kToken, .Chat = "1"});
  ASSERT_TRUE(real) << real.error().Text();
  EXPECT_EQ((*real)->APIBase(), "https://api.telegram.org");
  EXPECT_FALSE((*real)->SendsInClearOverNetwork());
}

TEST(TelegramTest, LongAlertsAreCut) {
  usecase::port::Alert a = alert();
  a.Message = std::string(5000, 'x');
  const std::string text = Telegram::Text(a);
  EXPECT_EQ(text.size(), Telegram::kMaxTextChars + 3);
  EXPECT_TRUE(text.ends_with("..."));
}

}  // namespace
}  // namespace notify
