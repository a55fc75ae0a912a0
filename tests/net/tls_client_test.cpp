// The HTTP client over TLS against a loopback server with certificates made at test time: a
// trusted chain that names the host is accepted, anything else is refused before a byte of the
// request leaves; and bodies cut at the client's read limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "net/client.h"
#include "support/test_backend.h"
#include "support/test_pki.h"

namespace net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TlsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vpndeck-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    good_ =
        testsupport::MakeTestPKI(dir_, "good-", "vpndeck test CA", {"localhost"}, {"127.0.0.1"});
    other_ = testsupport::MakeTestPKI(dir_, "other-", "another CA", {"localhost"}, {"127.0.0.1"});
    named_ = testsupport::MakeTestPKI(dir_, "named-", "named CA", {"backend.example"}, {});
  }
  void TearDown() override { fs::remove_all(dir_); }

  static base::Result<Response> Post(const std::string& url, const std::string& ca_file) {
    Client client({.timeout = 10s, .tls_ca_file = ca_file});
    Request req;
    req.method = "POST";
    req.target = url + "/panel/v1/config/snapshot";
    req.body = R"({"hello":"tls"})";
    return client.Do(base::Context::Background(), req);
  }

  fs::path dir_;
  testsupport::TestPKI good_, other_, named_;
};

TEST_F(TlsClientTest, TrustAndNames) {
  struct Case {
    std::string name;
    const testsupport::TestPKI* served;
    std::string host;
    std::string trusted;     // CA file; "" = the system's trust store
    std::string want_error;  // "" = success
  };
  const std::vector<Case> cases = {
      {"trusted, by address", &good_, "127.0.0.1", good_.ca_file, ""},
      {"trusted, by name", &good_, "localhost", good_.ca_file, ""},
      {"system trust store does not know the test CA", &good_, "127.0.0.1", "",
       "certificate verify failed (unable to get local issuer certificate)"},
      {"another authority", &good_, "127.0.0.1", other_.ca_file,
       "certificate verify failed (unable to get local issuer certificate)"},
      {"certificate for another name", &named_, "localhost", named_.ca_file,
       "certificate verify failed (hostname mismatch)"},
      {"certificate without the address", &named_, "127.0.0.1", named_.ca_file,
       "certificate verify failed (IP address mismatch)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestBackend backend(
        {.cert_file = c.served->cert_file, .key_file = c.served->key_file});
    auto r = Post(backend.URL(c.host), c.trusted);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, 200);
      ASSERT_EQ(backend.Count(), 1);
      EXPECT_EQ(backend.Requests()[0].body, R"({"hello":"tls"})");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.want_error), std::string::npos) << r.error().Text();
      EXPECT_EQ(backend.Count(), 0);
    }
  }
}

TEST_F(TlsClientTest, UnusableTrustStoreAndSchemes) {
  Client client({.tls_ca_file = (dir_ / "missing.pem").string()});
  auto st = client.Prepare("https://backend.example");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("tls: load trust store"), std::string::npos)
      << st.error().Text();
  EXPECT_TRUE(client.Prepare("http://backend.example"));
  EXPECT_FALSE(Client().Prepare("ftp://backend.example"));
  auto ep = ParseEndpoint("https://[::1]/x");
  ASSERT_TRUE(ep);
  EXPECT_TRUE(ep->tls);
  EXPECT_EQ(ep->host, "::1");
  EXPECT_EQ(ep->port, "443");
}

// Calls over TLS leave no descriptor behind, whether they succeed or are refused.
TEST_F(TlsClientTest, NoDescriptorIsLeftBehind) {
  testsupport::TestBackend backend({.cert_file = good_.cert_file, .key_file = good_.key_file});
  ASSERT_TRUE(Post(backend.URL(), good_.ca_file));  // warm up OpenSSL's own files
  ASSERT_TRUE(backend.WaitIdle(5s));
  const int before = testsupport::OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Post(backend.URL(), good_.ca_file));
    ASSERT_FALSE(Post(backend.URL(), other_.ca_file));
  }
  ASSERT_TRUE(backend.WaitIdle(5s));
  EXPECT_EQ(testsupport::OpenDescriptors(), before);
}

// With a read limit, a long body is cut there and the rest is not read: over plain HTTP and TLS.
TEST_F(TlsClientTest, BodyReadLimitCutsTheBody) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    testsupport::TestBackend backend(
        tls ? testsupport::TestBackend::Options{good_.cert_file, good_.key_file}
            : testsupport::TestBackend::Options{});
    constexpr size_t kSent = size_t{256} << 20;
    backend.Script(
        [](int) { return testsupport::BackendAnswer{.status = 502, .stream_bytes = kSent}; });
    Client client({.timeout = 30s, .body_read_limit = 1 << 20, .tls_ca_file = good_.ca_file});
    Request req;
    req.target = backend.URL() + "/big";
    auto r = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, std::string(1 << 20, 'x'));
    ASSERT_TRUE(backend.WaitIdle(20s));
    EXPECT_LT(backend.StreamedBytes(), kSent);  // the client hung up long before the end
    EXPECT_EQ(client.IdleConnections(), 0);
  }
}

}  // namespace
}  // namespace net
