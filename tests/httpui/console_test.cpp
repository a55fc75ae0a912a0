// The console page as the program serves it: the very bytes of web/console.html, with the
// content type and the headers that confine it. (That the policy's hashes admit the page's own
// script and style is shown in a real browser by the tests under tests/browser.)
#include "httpui/console.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace httpui {
namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ConsolePageTest, ServesTheSourcePageWithItsHeaders) {
  net::Request req;
  net::Response r = Handler(req);
  EXPECT_EQ(r.status, 200);
  const std::string page = readFile(CONSOLE_PAGE);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(r.body, page);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Content-Security-Policy"), ContentSecurityPolicy());
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
}

TEST(ConsolePageTest, PolicyAdmitsOnlyTheInlineBlocksAndTheSameOrigin) {
  const std::string csp(ContentSecurityPolicy());
  // A SHA-256 digest in base64 is 43 characters and one "=".
  const std::string hash = "'sha256-[A-Za-z0-9+/]{43}='";
  EXPECT_TRUE(std::regex_search(csp, std::regex("(^|; )default-src 'none'(;|$)"))) << csp;
  EXPECT_TRUE(std::regex_search(csp, std::regex("; script-src " + hash + ";"))) << csp;
  EXPECT_TRUE(std::regex_search(csp, std::regex("; style-src " + hash + ";"))) << csp;
  EXPECT_TRUE(std::regex_search(csp, std::regex("; connect-src 'self'(;|$)"))) << csp;
  EXPECT_TRUE(std::regex_search(csp, std::regex("; frame-ancestors 'none'(;|$)"))) << csp;
  for (const char* loose : {"unsafe-inline", "unsafe-eval", "http:", "https:", "*", "data:"}) {
    EXPECT_EQ(csp.find(loose), std::string::npos) << loose << " in " << csp;
  }
}

}  // namespace
}  // namespace httpui
