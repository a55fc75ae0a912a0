// Requests whose framing two HTTP implementations could read differently are refused and their
// connection closed, so that bytes hidden in a body are never served as a request of their own.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "net/server.h"
#include "net_test_util.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::ConnectTcp;
using testing::ReadUntilClosed;
using testing::RunningServer;
using testing::SendAll;

// A complete request hidden where a body would be.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";

// Wraps the data as one chunk: size in hex, CRLF, the data, CRLF. The 35 bytes of kSmuggled give
// "23\r\n" as the size line. Callers add the closing "0\r\n\r\n" themselves; empty data would
// produce exactly those bytes and end the body early.
std::string chunk(std::string_view data) {
  // Room enough: a 64-bit size takes at most 16 hex digits, plus CRLF and the terminating zero, 19
  // bytes in all.
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

TEST(ServerFramingTest, AmbiguousFramingIsRefusedAndNothingInTheBodyIsServed) {
  // Guards served, which the handler fills on the server's side while this thread clears and reads
  // it. Both are declared before the server, so they outlive it.
  std::mutex mu;
  std::vector<std::string> served;
  RunningServer s([&](Request& req) {
    std::lock_guard lock(mu);
    // The body is recorded too, so hidden bytes that arrive as content can be told from the same
    // bytes served as a request.
    served.push_back(req.method + " " + req.path + " " + req.body);
    return Response::Text(200, "ok");
  });
  ASSERT_TRUE(s.ok());

  // One server takes all the cases, each on a fresh connection. The rows answered with 200 ask for
  // Connection: close or use HTTP/1.0, because the test waits for the server to close and a
  // kept-alive connection would run into the time limit.
  struct Case {
    std::string name;
    std::string bytes;
    // The version follows the request's, so HTTP/1.0 rows expect an HTTP/1.0 answer. "gzip,
    // chunked" gets 501 rather than 400: chunked comes last, so the body's end is clear, but the
    // server does not decode gzip.
    std::string status_line;  // the start of the one answer expected
    std::vector<std::string> served;
  } cases[] = {
      {"coding that only contains chunked",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 ",
       {}},
      {"chunked not last",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 ",
       {}},
      {"chunked not last across two fields",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"
       "\r\n" +
           kSmuggled,
       "HTTP/1.1 400 ",
       {}},
      {"chunked twice",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" +
           kSmuggled,
       "HTTP/1.1 400 ",
       {}},
      {"empty transfer coding",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ,\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 ",
       {}},
      {"transfer encoding on HTTP/1.0",
       "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(kSmuggled) + "0\r\n\r\n",
       "HTTP/1.0 400 ",
       {}},
      {"unknown transfer encoding on HTTP/1.0",
       "POST /a HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n" + kSmuggled,
       "HTTP/1.0 400 ",
       {}},
      {"transfer encoding and content length",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           kSmuggled,
       "HTTP/1.1 400 ",
       {}},
      {"content length after a transfer coding that is not chunked",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
           std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 ",
       {}},
      {"content lengths that differ",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nContent-Length: " +
           std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 ",
       {}},
      {"codings the server cannot undo",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
           chunk(kSmuggled) + "0\r\n\r\n",
       "HTTP/1.1 501 ",
       {}},
      {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\n\r\n" + kSmuggled, "HTTP/1.1 400 ", {}},
      {"two Host fields",
       "GET /a HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 ",
       {}},
      {"folded line hiding a length",
       "POST /a HTTP/1.1\r\nHost: h\r\nX-Note: a\r\n Content-Length: 0\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 ",
       {}},
      {"folded line with a tab",
       "GET /a HTTP/1.1\r\nHost: h\r\nX-Note: a\r\n\tb\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 ",
       {}},
      // Well-framed requests around the same bytes are served, and only as what they are.
      {"chunked, any letter case",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ChunKed\r\nConnection: close\r\n\r\n" +
           chunk(kSmuggled) + "0\r\n\r\n",
       "HTTP/1.1 200 ",
       {"POST /a " + kSmuggled}},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", "HTTP/1.0 200 ", {"GET /a "}},
      {"declared length covering the bytes",
       "POST /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
           std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled,
       "HTTP/1.1 200 ",
       {"POST /a " + kSmuggled}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block releases the lock before the request is sent. The handler takes the same
      // mutex, so holding it here would block the answer that this thread then waits for.
      std::lock_guard lock(mu);
      served.clear();
    }
    int fd = ConnectTcp(s.port());
    ASSERT_GE(fd, 0);
    // The hidden request goes out together with the header in front of it, so its bytes are there
    // to be misread if the server went on after its first answer.
    ASSERT_TRUE(SendAll(fd, c.bytes));
    bool closed = false;
    std::string got = ReadUntilClosed(fd, 10s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed);  // the server closes; a client that keeps it open proves nothing
    EXPECT_TRUE(got.starts_with(c.status_line)) << got.substr(0, 80);
    // Exactly one answer: a second status line would be a request served from the body.
    EXPECT_EQ(got.find("HTTP/1.", 1), std::string::npos) << got;
    // The handler records a request before it returns the response, so once the answer has been
    // read its entry is already in the list.
    std::lock_guard lock(mu);
    // Compares the whole list: a refused row must leave it empty, and a body holding kSmuggled
    // must give the single entry "POST /a " followed by those bytes, with no "GET /smuggled" after
    // it.
    EXPECT_EQ(served, c.served);
  }
}

}  // namespace
}  // namespace net
