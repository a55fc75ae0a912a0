// The server's bounds on what one client, or many at once, can make it hold.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "net_test_util.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::ConnectTcp;
using testing::ReadUntil;
using testing::ReadUntilClosed;
using testing::RunningServer;
using testing::SendAll;

std::string postHeader(std::string_view path, std::uint64_t length) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Sends a GET of `path` on a fresh connection, kept alive; the connection, to read the answer.
int sendGet(int port, const std::string& path) {
  int fd = ConnectTcp(port);
  SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
  return fd;
}

// Sends `bytes` on a fresh connection and reads the whole answer (the server closes after it).
std::string exchange(int port, const std::string& bytes) {
  int fd = ConnectTcp(port);
  if (fd < 0) return "connect failed";
  SendAll(fd, bytes);
  bool closed = false;
  std::string got = ReadUntilClosed(fd, 10s, &closed);
  ::close(fd);
  return got;
}

// Bodies held at once stay within the budget: a request whose declared body does not fit beside
// the bodies of running requests is answered 503 before its body is read, and fits again once
// they are done.
TEST(ServerLimitsTest, BodiesInFlightStayWithinTheBudget) {
  ServerOptions opts;
  opts.max_body_bytes = 600 << 10;
  opts.max_body_bytes_in_flight = 1 << 20;
  base::ContextPtr gate = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> holding{0};
  RunningServer s(
      [&](Request& req) {
        if (req.path == "/hold") {
          ++holding;
          gate->WaitFor(30s);
        }
        return Response::Text(200, "got " + std::to_string(req.body.size()));
      },
      opts);
  ASSERT_TRUE(s.ok());

  // One request holds 600 KiB of the 1 MiB in its handler.
  auto held = std::async(std::launch::async, [&] {
    return exchange(s.port(), postHeader("/hold", 600 << 10) + std::string(600 << 10, 'a'));
  });
  for (int i = 0; i < 1000 && holding == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(holding, 1);

  // Another 600 KiB does not fit: refused on its header alone, no body byte sent.
  std::string refused = exchange(s.port(), postHeader("/x", 600 << 10));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos);
  // A chunked body counts as the largest body allowed, so it does not fit either.
  std::string chunked = exchange(
      s.port(),
      "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1\r\nz\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 503")) << chunked;
  // 300 KiB fits beside the held 600 KiB.
  std::string fits = exchange(s.port(), postHeader("/x", 300 << 10) + std::string(300 << 10, 'b'));
  EXPECT_TRUE(fits.starts_with("HTTP/1.1 200")) << fits.substr(0, 60);
  EXPECT_NE(fits.find("got 307200"), std::string::npos);

  gate->Cancel();
  EXPECT_NE(held.get().find("got 614400"), std::string::npos);
  // Its share came back: the refused size fits now.
  std::string again = exchange(s.port(), postHeader("/x", 600 << 10) + std::string(600 << 10, 'c'));
  EXPECT_NE(again.find("got 614400"), std::string::npos) << again.substr(0, 60);
}

// Over the body limit the answer is 413 at once, with the body unsent; the client that sends it
// anyway gets the answer too.
TEST(ServerLimitsTest, BodyOverTheLimitIsRefusedBeforeItIsRead) {
  ServerOptions opts;
  opts.max_body_bytes = 1 << 20;
  std::atomic<int> handled{0};
  RunningServer s(
      [&](Request&) {
        ++handled;
        return Response::Text(200, "ok");
      },
      opts);
  ASSERT_TRUE(s.ok());
  int fd = ConnectTcp(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, postHeader("/", (1 << 20) + 1)));
  std::string got = ReadUntil(fd, "\r\n\r\n", 10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  ::close(fd);

  Client c({.timeout = 20s});
  Request exact;
  exact.method = "POST";
  exact.target = "http://127.0.0.1:" + std::to_string(s.port()) + "/";
  exact.body = std::string(1 << 20, 'x');
  auto r = c.Do(base::Context::Background(), exact);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  exact.body.push_back('y');
  r = c.Do(base::Context::Background(), exact);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(handled, 1);
}

// The whole request must arrive within the read limit: a body trickling in is cut off with 408,
// while a kept-alive connection may still idle between requests for longer than the limit.
TEST(ServerLimitsTest, SlowBodyIsCutOffByTheRequestLimit) {
  ServerOptions opts;
  opts.read_timeout = 300ms;
  std::atomic<int> handled{0};
  RunningServer s(
      [&](Request& req) {
        ++handled;
        return Response::Text(200, "got " + std::to_string(req.body.size()));
      },
      opts);
  ASSERT_TRUE(s.ok());

  int fd = ConnectTcp(s.port());
  ASSERT_GE(fd, 0);
  constexpr int kBody = 200;  // a byte every 50 ms: ten seconds, far past the limit
  ASSERT_TRUE(SendAll(fd, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 200\r\n\r\n"));
  int sent = 0;
  bool answered = false;
  for (; sent < kBody && !answered; ++sent) {
    if (!SendAll(fd, "x")) break;
    pollfd p{fd, POLLIN, 0};
    answered = ::poll(&p, 1, 50) > 0;
  }
  bool closed = false;
  std::string got = ReadUntilClosed(fd, 10s, &closed);
  ::close(fd);
  EXPECT_LT(sent, kBody);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got;
  EXPECT_EQ(handled, 0);

  // Idle between requests longer than the limit is fine; each request gets the limit afresh.
  int idle = ConnectTcp(s.port());
  ASSERT_GE(idle, 0);
  const std::string req = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
  ASSERT_TRUE(SendAll(idle, req));
  EXPECT_NE(ReadUntil(idle, "got 3", 10s).find("200 OK"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(SendAll(idle, req));
  EXPECT_NE(ReadUntil(idle, "got 3", 10s).find("200 OK"), std::string::npos);
  ::close(idle);
  EXPECT_EQ(handled, 2);
}

// With every worker blocked and the wait queue full, routes marked inline and the router's own
// answers still come at once, and a further pooled request gets a fast 503 instead of waiting.
TEST(ServerLimitsTest, InlineRoutesAnswerWhileEveryWorkerIsBlocked) {
  ServerOptions opts;
  opts.max_workers = 2;
  opts.max_queued_requests = 1;
  auto gate = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> blocked{0};
  Router router;
  router.Handle("GET", "/block", [&](Request&) {
    ++blocked;
    gate->WaitFor(30s);
    return Response::Text(200, "unblocked");
  });
  router.HandleInline("GET", "/healthz", [](Request&) { return Response::Text(200, "alive"); });
  RunningServer s(router.AsService(), opts);
  ASSERT_TRUE(s.ok());

  auto get = [&](const std::string& path) { return sendGet(s.port(), path); };
  std::vector<int> running = {get("/block"), get("/block")};
  for (int i = 0; i < 1000 && blocked < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, 2);
  // Two more: one waits for a worker, and the other, finding the queue full, is told at once.
  int more[2] = {get("/block"), get("/block")};
  pollfd p[2] = {{more[0], POLLIN, 0}, {more[1], POLLIN, 0}};
  ASSERT_EQ(::poll(p, 2, 10000), 1);
  int refused = (p[0].revents & POLLIN) != 0 ? 0 : 1;
  std::string busy = ReadUntil(more[refused], "\r\n\r\n", 10s);
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 ")) << busy;
  EXPECT_NE(busy.find("Retry-After: 1\r\n"), std::string::npos) << busy;
  ::close(more[refused]);
  int queued = more[1 - refused];

  int health = get("/healthz");
  EXPECT_TRUE(ReadUntil(health, "alive", 10s).starts_with("HTTP/1.1 200 "));
  ::close(health);
  int missing = get("/nowhere");
  EXPECT_TRUE(ReadUntil(missing, "Not Found", 10s).starts_with("HTTP/1.1 404 "));
  ::close(missing);
  EXPECT_EQ(blocked, 2);

  gate->Cancel();
  running.push_back(queued);
  for (int fd : running) {
    EXPECT_NE(ReadUntil(fd, "unblocked", 10s).find("200 OK"), std::string::npos);
    ::close(fd);
  }
  EXPECT_EQ(blocked, 3);
}

// Requests in the slow lane that fill its workers and its queue hold up and crowd out nothing
// else: the other routes are answered at once, and the slow lane's own refusal is the answer
// busy_answer gives for its target.
TEST(ServerLimitsTest, AFullSlowLaneLeavesTheOtherWorkersFree) {
  ServerOptions opts;
  opts.max_workers = 2;
  opts.max_queued_requests = 1;
  opts.max_slow_workers = 2;
  opts.max_queued_slow_requests = 1;
  opts.busy_answer = [](std::string_view target) {
    return Response::Json(503, "{\"busy\":\"" + std::string(target) + "\"}");
  };
  auto gate = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> waiting{0};
  Router router;
  router.HandleSlow("GET", "/peer", [&](Request&) {
    ++waiting;
    gate->WaitFor(30s);
    return Response::Text(200, "peer answered");
  });
  router.Handle("GET", "/store", [](Request&) { return Response::Text(200, "stored"); });
  RunningServer s(router.AsService(), opts);
  ASSERT_TRUE(s.ok());

  auto get = [&](const std::string& path) { return sendGet(s.port(), path); };
  std::vector<int> held = {get("/peer"), get("/peer")};
  for (int i = 0; i < 1000 && waiting < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(waiting, 2);
  held.push_back(get("/peer?q=1"));  // waits in the slow lane's queue
  int refused = get("/peer?q=2");
  std::string busy = ReadUntil(refused, "}", 10s);
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 ")) << busy;
  EXPECT_NE(busy.find("{\"busy\":\"/peer?q=2\"}"), std::string::npos) << busy;
  ::close(refused);
  // More store requests than the other lane has workers and queue: each is answered.
  for (int i = 0; i < 5; ++i) {
    int fd = get("/store");
    EXPECT_TRUE(ReadUntil(fd, "stored", 10s).starts_with("HTTP/1.1 200 ")) << i;
    ::close(fd);
  }
  EXPECT_EQ(waiting, 2);

  gate->Cancel();
  for (int fd : held) {
    EXPECT_NE(ReadUntil(fd, "peer answered", 10s).find("200 OK"), std::string::npos);
    ::close(fd);
  }
}

// A kept-alive connection waiting longer than the idle limit is closed without a word; a pause
// shorter than the limit leaves it usable.
TEST(ServerLimitsTest, IdleKeptAliveConnectionsAreClosedAtTheLimit) {
  struct Case {
    std::chrono::milliseconds limit;
    bool closed;
  } cases[] = {{200ms, true}, {1h, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.count());
    ServerOptions opts;
    opts.idle_timeout = c.limit;
    RunningServer s([](Request&) { return Response::Text(200, "ok"); }, opts);
    ASSERT_TRUE(s.ok());
    int fd = ConnectTcp(s.port());
    ASSERT_GE(fd, 0);
    const std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(SendAll(fd, req));
    EXPECT_NE(ReadUntil(fd, "\r\n\r\nok", 10s).find("200 OK"), std::string::npos);
    if (c.closed) {
      bool closed = false;
      std::string got = ReadUntilClosed(fd, 10s, &closed);
      EXPECT_TRUE(closed);
      EXPECT_EQ(got, "");  // no answer: it asked for nothing
    } else {
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(SendAll(fd, req));
      EXPECT_NE(ReadUntil(fd, "\r\n\r\nok", 10s).find("200 OK"), std::string::npos);
    }
    ::close(fd);
  }
}

// At the connection cap a new connection closes the one idle longest and is served; with every
// connection busy it is closed itself, and once they are idle again there is room.
TEST(ServerLimitsTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  ServerOptions opts;
  opts.max_connections = 3;
  auto gate = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> blocked{0};
  Router router;
  router.Handle("GET", "/block", [&](Request&) {
    ++blocked;
    gate->WaitFor(30s);
    return Response::Text(200, "unblocked");
  });
  router.HandleInline("GET", "/healthz", [](Request&) { return Response::Text(200, "alive"); });
  RunningServer s(router.AsService(), opts);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.server().MaxConnections(), 3u);

  auto send = [](int fd, const std::string& path) {
    return SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
  };
  auto healthy = [&](int fd) {
    return send(fd, "/healthz") && ReadUntil(fd, "alive", 10s).starts_with("HTTP/1.1 200 ");
  };
  auto gone = [](int fd) {
    bool closed = false;
    ReadUntilClosed(fd, 10s, &closed);
    return closed;
  };
  int a = ConnectTcp(s.port()), b = ConnectTcp(s.port()), c = ConnectTcp(s.port());
  ASSERT_TRUE(healthy(a));
  ASSERT_TRUE(healthy(b));
  ASSERT_TRUE(healthy(c));
  ASSERT_TRUE(healthy(a));  // used again: now b has been idle longest
  int d = ConnectTcp(s.port());
  EXPECT_TRUE(healthy(d));
  EXPECT_TRUE(gone(b));
  EXPECT_TRUE(healthy(c));  // idle longest now is a

  // Every connection busy: a new one finds no room and is closed unanswered.
  for (int fd : {a, c, d}) ASSERT_TRUE(send(fd, "/block"));
  for (int i = 0; i < 1000 && blocked < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, 3);
  int e = ConnectTcp(s.port());
  send(e, "/healthz");
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(e, 10s, &closed), "");
  EXPECT_TRUE(closed);
  gate->Cancel();
  for (int fd : {a, c, d}) {
    EXPECT_NE(ReadUntil(fd, "unblocked", 10s).find("200 OK"), std::string::npos);
  }
  int f = ConnectTcp(s.port());
  EXPECT_TRUE(healthy(f));
  for (int fd : {a, b, c, d, e, f}) ::close(fd);
}

// Connections that come and go without running a handler (inline answers only) still leave a
// quiet spell behind them, in which the server gives memory back.
TEST(ServerLimitsTest, ABurstOfConnectionsEndsInAQuietSpell) {
  ServerOptions opts;
  opts.quiet_after_closed_connections = 8;
  std::atomic<int> quiet{0};
  opts.on_quiet = [&] { ++quiet; };
  Router router;
  router.HandleInline("GET", "/healthz", [](Request&) { return Response::Text(200, "alive"); });
  RunningServer s(router.AsService(), opts);
  ASSERT_TRUE(s.ok());
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) {
    int fd = ConnectTcp(s.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(ReadUntil(fd, "alive", 10s).starts_with("HTTP/1.1 200 "));
    fds.push_back(fd);
  }
  EXPECT_EQ(quiet, 0);
  for (int fd : fds) ::close(fd);
  for (int i = 0; i < 1000 && quiet == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(quiet, 1);
}

// A busy spell in the slow lane alone ends in a quiet spell too.
TEST(ServerLimitsTest, TheSlowLaneGoesQuietToo) {
  ServerOptions opts;
  std::atomic<int> quiet{0};
  opts.on_quiet = [&] { ++quiet; };
  Router router;
  router.HandleSlow("GET", "/peer", [](Request&) { return Response::Text(200, "answered"); });
  RunningServer s(router.AsService(), opts);
  ASSERT_TRUE(s.ok());
  int fd = ConnectTcp(s.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /peer HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(ReadUntil(fd, "answered", 10s).starts_with("HTTP/1.1 200 "));
  for (int i = 0; i < 1000 && quiet == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(quiet, 1);
  ::close(fd);
}

TEST(ServerLimitsTest, TheConnectionCapStaysBelowTheFileLimit) {
  struct Case {
    std::size_t requested, open_files, cap;
  } cases[] = {
      {0, 1024, 1024 - kReservedDescriptors},
      {100000, 65536, 65536 - kReservedDescriptors},
      {500, 65536, 500},
      {0, 200, 100},  // too small for the reserve: half of it
      {10, 200, 10},
      {0, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionCap(c.requested, c.open_files), c.cap)
        << c.requested << " " << c.open_files;
  }
}

}  // namespace
}  // namespace net
