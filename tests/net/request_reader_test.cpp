#include "net/request_reader.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace net {
namespace {

struct Outcome {
  std::vector<std::string> requests;  // "METHOD path body" of each request read
  int refused = 0;                    // the refusal's status, 0 when none
};

// Reads requests from `bytes` fed in pieces of `piece` bytes, as a session does.
Outcome readAll(std::string_view bytes, std::size_t piece) {
  Outcome out;
  std::string buffered;
  for (;;) {
    RequestReader reader({.max_header_bytes = 1024, .max_body_bytes = 1024});
    for (;;) {
      std::size_t used = 0;
      auto event = reader.Feed(buffered, &used);
      buffered.erase(0, used);
      if (event == RequestReader::Event::kNeedMore) {
        if (bytes.empty()) return out;
        std::size_t n = std::min(piece, bytes.size());
        buffered.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
      } else if (event == RequestReader::Event::kRefused) {
        out.refused = reader.RefusalStatus();
        return out;
      } else if (event == RequestReader::Event::kComplete) {
        Request req = reader.Take();
        out.requests.push_back(req.method + " " + req.path + " " + req.body);
        break;
      }
    }
  }
}

// With a limit per target, each request's header decides it: an upload route may take more than
// the others; a declared length above its route's limit is refused at the header, and a chunked
// body is counted against it as it arrives.
TEST(RequestReaderTest, TheBodyLimitFollowsTheTarget) {
  const RequestLimits limits{.max_header_bytes = 1024,
                             .max_body_bytes = 8,
                             .body_limit_of = [](std::string_view target) -> std::uint64_t {
                               return target.starts_with("/upload") ? 16 : 8;
                             }};
  auto declared = [](std::string_view path, size_t n) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: h\r\nContent-Length: " +
           std::to_string(n) + "\r\n\r\n" + std::string(n, 'x');
  };
  auto chunked = [](std::string_view path, size_t n) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", n);
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked" +
           "\r\n\r\n" + size + "\r\n" + std::string(n, 'y') + "\r\n0\r\n\r\n";
  };
  struct Case {
    std::string name, bytes;
    int refused;  // 0: read whole
    std::uint64_t limit;
  } cases[] = {
      {"declared, within the upload limit", declared("/upload", 12), 0, 16},
      {"declared, over the upload limit", declared("/upload?mode=x", 17), 413, 16},
      {"declared, over the others' limit", declared("/other", 12), 413, 8},
      {"declared, at the others' limit", declared("/other", 8), 0, 8},
      {"chunked, within the upload limit", chunked("/upload", 12), 0, 16},
      {"chunked, over the others' limit", chunked("/other", 12), 413, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader reader(limits);
    std::string buffered = c.bytes;
    RequestReader::Event event;
    do {
      std::size_t used = 0;
      event = reader.Feed(buffered, &used);
      buffered.erase(0, used);
    } while (event == RequestReader::Event::kHeader);
    EXPECT_EQ(reader.BodyLimit(), c.limit);
    if (c.refused != 0) {
      ASSERT_EQ(event, RequestReader::Event::kRefused);
      EXPECT_EQ(reader.RefusalStatus(), c.refused);
    } else {
      ASSERT_EQ(event, RequestReader::Event::kComplete);
    }
  }
}

// The same bytes give the same requests however the network cuts them, down to a byte at a time.
TEST(RequestReaderTest, PiecesOfAnySizeReadTheSame) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> requests;
    int refused;
  } cases[] = {
      {"chunked body with extension and trailer",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
       {"POST /a abcde", "GET /b "},
       0},
      {"chunked body that is only its last chunk",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {"POST /a "},
       0},
      {"declared length, then a second request",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nwxyzGET /b HTTP/1.0\r\n\r\n",
       {"POST /a wxyz", "GET /b "},
       0},
      {"last chunk cut short in its trailer",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nh",
       {},
       0},
      {"chunk over the body limit",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n",
       {},
       413},
      {"folded line", "GET /a HTTP/1.1\r\nHost: h\r\nX: 1\r\n 2\r\n\r\n", {}, 400},
  };
  for (const auto& c : cases) {
    for (std::size_t piece = 1; piece <= c.bytes.size(); ++piece) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Outcome got = readAll(c.bytes, piece);
      EXPECT_EQ(got.requests, c.requests);
      EXPECT_EQ(got.refused, c.refused);
    }
  }
}

// Trailer fields of a chunked body never become headers: they would arrive after the header's
// checks, and could name a second Host.
TEST(RequestReaderTest, TrailerFieldsAreNotHeaders) {
  RequestReader reader({.max_header_bytes = 1024, .max_body_bytes = 1024});
  std::string bytes =
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1\r\nz\r\n0\r\nHost: evil\r\nX-Late: 1\r\n\r\n";
  std::size_t used = 0;
  ASSERT_EQ(reader.Feed(bytes, &used), RequestReader::Event::kHeader);
  bytes.erase(0, used);
  ASSERT_EQ(reader.Feed(bytes, &used), RequestReader::Event::kComplete);
  EXPECT_EQ(used, bytes.size());
  Request req = reader.Take();
  EXPECT_EQ(req.body, "z");
  EXPECT_EQ(req.headers.Values("Host"), std::vector<std::string>{"h"});
  EXPECT_FALSE(req.headers.Has("X-Late"));
  EXPECT_EQ(req.headers.Get("Transfer-Encoding"), "chunked");
}

}  // namespace
}  // namespace net
