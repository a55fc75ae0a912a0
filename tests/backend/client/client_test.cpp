// The backend client against the tests' own loopback backend: the exact error of every kind of
// answer, what is posted (path, headers, token only when set), which base URLs it refuses at
// start, and https through a certificate made at test time.
#include "backend/client/backend_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.h"
#include "support/test_backend.h"
#include "support/test_pki.h"

namespace backend {
namespace {

using namespace std::chrono_literals;
using testsupport::BackendAnswer;
using testsupport::TestBackend;

std::shared_ptr<Client> newClient(Config c) {
  auto client = Client::New(std::move(c));
  EXPECT_TRUE(client) << client.error().Text();
  return client ? *client : nullptr;
}

usecase::port::SnapshotPublishRequest request() {
  usecase::port::SnapshotPublishRequest r;
  r.installation_id = "inst";
  r.revision = "snapshot_1";
  r.hash = std::string(64, 'a');
  r.version = "v1";
  return r;
}

TEST(BackendClientTest, EveryKindOfAnswer) {
  struct Case {
    std::string name;
    BackendAnswer answer;
    std::chrono::milliseconds timeout;
    std::string want;  // "" = success; else the error text, or its start when ending in "*"
    int status = 0;
    std::string code;
    bool temporary = false;
    std::string published;  // the error of PublishSnapshot when not that of postJSON
  };
  const std::string mib(1 << 20, 'x');
  const std::vector<Case> cases = {
      {"200 with an object", {.status = 200, .body = R"({"data":{"ok":true}})"}, 5s, ""},
      {"201 with text", {.status = 201, .body = "stored", .content_type = "text/plain"}, 5s, ""},
      {"204 without a body", {.status = 204, .body = ""}, 5s, ""},
      {"200 with a 64 MiB body", {.status = 200, .stream_bytes = size_t{64} << 20}, 10s, ""},
      {"503 with the error envelope",
       {.status = 503, .body = R"({"error":{"code":" maintenance ","message":"try later "}})"},
       5s,
       "backend request failed: status=503 code=maintenance message=try later",
       503,
       "maintenance",
       true},
      {"400 with an empty body",
       {.status = 400, .body = ""},
       5s,
       "backend request failed: status=400 code=http_error message=Bad Request",
       400,
       "http_error",
       false},
      {"502 with plain text",
       {.status = 502, .body = "  upstream is down \n", .content_type = "text/plain"},
       5s,
       "backend request failed: status=502 code=http_error message=upstream is down",
       502,
       "http_error",
       true},
      {"429 with an object that is no envelope",
       {.status = 429, .body = R"({"busy":1})"},
       5s,
       "backend request failed: status=429 code=http_error message=Too Many Requests",
       429,
       "http_error",
       true},
      {"404 with a code and no message",
       {.status = 404, .body = R"({"error":{"code":"no_installation"}})"},
       5s,
       "backend request failed: status=404 code=no_installation message=Not Found",
       404,
       "no_installation",
       false},
      {"502 with 3 MiB of text, read up to 1 MiB",
       {.status = 502, .content_type = "text/plain", .stream_bytes = 3 << 20},
       10s,
       "backend request failed: status=502 code=http_error message=" + mib,
       502,
       "http_error",
       true,
       // The error of a publish is logged: only the reply's start.
       "backend request failed: status=502 code=http_error message=" + std::string(80, 'x') +
           "..."},
      {"connection closed without an answer",
       {.no_answer = true},
       5s,
       "backend request failed: code=request_failed message=POST http://127.0.0.1:*",
       0,
       "request_failed",
       true},
      {"no answer within the time limit",
       {.hold = true},
       300ms,
       "backend request failed: code=request_failed message=POST http://127.0.0.1:*",
       0,
       "request_failed",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBackend backend;
    backend.Script([&](int) { return c.answer; });
    auto client = newClient({.BaseURL = backend.URL(), .Timeout = c.timeout});
    auto answer = client->postJSON(base::Context::Background(), Client::kSnapshotPath, "{}");
    auto published = client->PublishSnapshot(base::Context::Background(), request());
    backend.Release();
    if (c.want.empty()) {
      EXPECT_TRUE(answer) << answer.error().Text();
      EXPECT_TRUE(published) << published.error().Text();
      continue;
    }
    ASSERT_FALSE(answer);
    ASSERT_FALSE(published);
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(answer.error().Text().starts_with(c.want.substr(0, c.want.size() - 1)))
          << answer.error().Text();
    } else {
      EXPECT_EQ(answer.error().Text(), c.want);
    }
    EXPECT_EQ(published.error().Text(), c.published.empty() ? answer.error().Text() : c.published);
    EXPECT_EQ(answer.error().StatusCode, c.status);
    EXPECT_EQ(answer.error().Code, c.code);
    EXPECT_EQ(answer.error().Temporary, c.temporary);
  }
}

TEST(BackendClientTest, UnreachableAndDisabled) {
  int port = testsupport::FreeLoopbackPort();
  auto client = newClient({.BaseURL = "http://127.0.0.1:" + std::to_string(port)});
  auto st = client->PublishSnapshot(base::Context::Background(), request());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "backend request failed: code=request_failed message=POST "
            "http://127.0.0.1:" +
                std::to_string(port) + "/panel/v1/config/snapshot: dial tcp 127.0.0.1:" +
                std::to_string(port) + ": connection refused");

  auto off = newClient({.BaseURL = "  "});
  EXPECT_FALSE(off->Enabled());
  auto answer = off->postJSON(base::Context::Background(), Client::kSnapshotPath, "{}");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(),
            "backend request failed: code=backend_disabled message=backend URL is not configured");
  EXPECT_FALSE(answer.error().Temporary);
}

// A refused publish is logged, so its error keeps only a short start of the reply, and nothing
// of it when the reply holds a secret that was sent or repeats the request.
TEST(BackendClientTest, ARefusalKeepsAShortReplyAndNeverWhatWasSent) {
  usecase::port::SnapshotPublishRequest sent = request();
  sent.network_access_policy.WiFiPSK = "wifi-passphrase-9";
  usecase::port::SnapshotNode node;
  node.node.ID = "sstp_a";
  node.node.Password = "node-pa<ss>word-1";  // JSON writes it with \u003c and \u003e
  sent.nodes.push_back(node);
  const std::string body = base::json::Encode(sent);
  const std::string head = "backend request failed: status=400 code=";
  const std::string withheld = "(reply not logged: it repeats what was sent)";
  struct Case {
    std::string name;
    BackendAnswer answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the body echoed as text",
       {.status = 400, .body = "you sent: " + body, .content_type = "text/plain"},
       head + "http_error message=" + withheld},
      {"the passphrase quoted",
       {.status = 400,
        .body = R"({"error":{"code":"weak","message":"psk wifi-passphrase-9 is weak"}})"},
       head + "weak message=" + withheld},
      {"a password as JSON writes it",
       {.status = 400,
        .body = R"(password node-pa<ss>word-1 refused)",
        .content_type = "text/plain"},
       head + "http_error message=" + withheld},
      {"the token quoted",
       {.status = 400, .body = R"({"error":{"message":"token t0ken-secret-123 revoked"}})"},
       head + "http_error message=" + withheld},
      {"the code echoing the request (its hash)",
       {.status = 400,
        .body = R"({"error":{"code":")" + std::string(30, 'a') + R"(","message":"no"}})"},
       head + withheld + " message=no"},
      {"a long message",
       {.status = 400, .body = std::string(300, 'm'), .content_type = "text/plain"},
       head + "http_error message=" + std::string(80, 'm') + "..."},
      {"control characters",
       {.status = 400, .body = "line one\nline\ttwo", .content_type = "text/plain"},
       head + "http_error message=line one line two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBackend backend;
    backend.Script([&](int) { return c.answer; });
    auto client = newClient({.BaseURL = backend.URL(), .BearerToken = "t0ken-secret-123"});
    auto published = client->PublishSnapshot(base::Context::Background(), sent);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().Text(), c.want);
    for (const char* secret : {"wifi-passphrase-9", "node-pa", "t0ken-secret-123", "\"nodes\""}) {
      EXPECT_EQ(published.error().Text().find(secret), std::string::npos) << secret;
    }
  }
}

TEST(BackendClientTest, WhatIsPosted) {
  struct Case {
    std::string name;
    std::string suffix;  // after the backend's address
    std::string token;
    std::optional<std::string> want_authorization;
  };
  const std::vector<Case> cases = {
      {"token trimmed", "", "  t0ken \n", "Bearer t0ken"},
      {"no token, no header", "/", "", std::nullopt},
      {"token of blanks, no header", "///", "   ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBackend backend;
    auto client =
        newClient({.BaseURL = " " + backend.URL() + c.suffix + " ", .BearerToken = c.token});
    ASSERT_TRUE(client->PublishSnapshot(base::Context::Background(), request()));
    ASSERT_EQ(backend.Count(), 1);
    auto got = backend.Requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/panel/v1/config/snapshot");
    EXPECT_EQ(got.content_type, "application/json");
    EXPECT_EQ(got.accept, "application/json");
    EXPECT_EQ(got.authorization, c.want_authorization);
    EXPECT_EQ(got.body, base::json::Encode(request()));
  }
}

TEST(BackendClientTest, BaseURLsItCannotServeAreRefusedAtStart) {
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ftp://backend.example", R"(backend URL: unsupported protocol scheme "ftp")"},
      {"backend.example/x", "backend URL: unsupported URL (want http:// or https://host/...)"},
      {"http:///base", "backend URL: no host in URL"},
      {"https://user:s3cret@backend.example", "backend URL: user info in URL"},
      {"https://backend.example/?token=s3cret", "backend URL must not have a query or a fragment"},
      {"https://backend.example#s3cret", "backend URL must not have a query or a fragment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = Client::New({.BaseURL = c.url});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Text(), c.want);
  }
  auto missing = Client::New({.BaseURL = "https://backend.example", .CAFile = "/nonexistent.pem"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("backend URL: tls: load trust store"))
      << missing.error().Text();
}

TEST(BackendClientTest, WhichURLsSendSecretsInClear) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://backend.example", true}, {"http://192.0.2.10:8080", true},
      {"http://[2001:db8::1]", true},   {"https://backend.example", false},
      {"http://127.0.0.1:9000", false}, {"http://127.8.9.10", false},
      {"http://LocalHost:1", false},    {"http://[::1]:9000/base", false},
  };
  for (const auto& [url, clear] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(newClient({.BaseURL = url})->SendsInClearOverNetwork(), clear);
  }
}

TEST(BackendClientTest, PostsOverTLSWithATrustedTestCertificate) {
  auto dir =
      std::filesystem::temp_directory_path() / ("vpndeck-backend-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pki = testsupport::MakeTestPKI(dir, "", "vpndeck test CA", {"localhost"}, {"127.0.0.1"});
  {
    TestBackend backend({.cert_file = pki.cert_file, .key_file = pki.key_file});
    auto trusting = newClient(
        {.BaseURL = backend.URL("localhost"), .BearerToken = "tok", .CAFile = pki.ca_file});
    EXPECT_FALSE(trusting->SendsInClearOverNetwork());
    auto st = trusting->PublishSnapshot(base::Context::Background(), request());
    EXPECT_TRUE(st) << st.error().Text();
    auto refusing = newClient({.BaseURL = backend.URL("localhost"), .BearerToken = "tok"});
    st = refusing->PublishSnapshot(base::Context::Background(), request());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("code=request_failed"), std::string::npos);
    EXPECT_NE(st.error().Text().find("certificate verify failed"), std::string::npos);
    ASSERT_EQ(backend.Count(), 1);
    EXPECT_EQ(backend.Requests()[0].authorization, "Bearer tok");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace backend
