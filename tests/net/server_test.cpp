#include "net/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <vector>

#include "net/client.h"
#include "net/router.h"
#include "net_test_util.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::ConnectTcp;
using testing::ConnectUnix;
using testing::ReadUntil;
using testing::ReadUntilClosed;
using testing::RunningServer;
using testing::SendAll;

// A one-shot gate that handlers wait on; Open is idempotent.
class Gate {
 public:
  void Open() { ctx_->Cancel(); }
  bool Wait(std::chrono::milliseconds d) { return ctx_->WaitFor(d); }

 private:
  base::ContextPtr ctx_ = base::Context::WithCancel(base::Context::Background());
};

Request get(const std::string& url) {
  Request r;
  r.method = "GET";
  r.target = url;
  return r;
}

Request post(const std::string& url, std::string body) {
  Request r;
  r.method = "POST";
  r.target = url;
  r.body = std::move(body);
  return r;
}

Client makeClient(const RunningServer& s, std::chrono::milliseconds timeout = 20s) {
  ClientOptions o;
  o.unix_socket = s.socket_path();
  o.timeout = timeout;
  return Client(o);
}

class TransportTest : public ::testing::TestWithParam<bool> {};

// The same routing answers over TCP and a Unix socket, end to end.
TEST_P(TransportTest, RoutesAnswerOverRealSockets) {
  Router router;
  router.Handle("GET", "/agent/v1/health", [](Request&) {
    return Response::Json(200, R"({"status":"ok","service":"hostkeep"})");
  });
  router.Handle("POST", "/agent/v1/commands/{name}", [](Request& req) {
    return Response::Json(200, req.PathValue("name") + ":" + req.body + ":" +
                                   req.headers.Get("x-request-id") + ":" + req.QueryValue("q"));
  });
  RunningServer s(router.AsHandler(), {}, GetParam());
  ASSERT_TRUE(s.ok());
  Client c = makeClient(s);
  auto bg = base::Context::Background();

  auto health = c.Do(bg, get(s.Url("/agent/v1/health")));
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok","service":"hostkeep"})");
  EXPECT_EQ(health->headers.Get("content-type"), "application/json");

  Request head = get(s.Url("/agent/v1/health"));
  head.method = "HEAD";
  auto h = c.Do(bg, head);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");
  EXPECT_EQ(h->headers.Get("Content-Length"), std::to_string(health->body.size()));

  Request cmd = post(s.Url("/agent/v1/commands/list-nodes?q=v%20w"), R"({"request_id":"a"})");
  cmd.headers.Add("X-Request-ID", "r-1");
  auto r = c.Do(bg, cmd);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, R"(list-nodes:{"request_id":"a"}:r-1:v w)");

  auto wrong = c.Do(bg, get(s.Url("/agent/v1/commands/list-nodes")));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->headers.Get("Allow"), "POST");
  EXPECT_EQ(wrong->body, "Method Not Allowed");

  auto missing = c.Do(bg, post(s.Url("/nope"), ""));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "Not Found");

  auto redirect = c.Do(bg, get(s.Url("/agent//v1/./health?x=1")));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->headers.Get("Location"), "/agent/v1/health?x=1");
}

// Sequential calls share one kept-alive connection: the server sees one peer address.
TEST_P(TransportTest, KeepAliveConnectionIsReused) {
  std::mutex mu;
  std::set<std::string> peers;
  int calls = 0;
  RunningServer s(
      [&](Request& req) {
        std::lock_guard lock(mu);
        peers.insert(req.remote_addr);
        ++calls;
        return Response::Text(200, "ok");
      },
      {}, GetParam());
  ASSERT_TRUE(s.ok());
  Client c = makeClient(s);
  for (int i = 0; i < 5; ++i) {
    auto r = c.Do(base::Context::Background(), get(s.Url("/")));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(c.IdleConnections(), 1);
  }
  EXPECT_EQ(calls, 5);
  if (!GetParam()) {
    EXPECT_EQ(peers.size(), 1u);  // Unix peers have no address to compare
  }
}

// A request that arrives while the previous one on the connection is still being handled is
// served next: the bytes that came in meanwhile are read, not left waiting for more to come.
TEST_P(TransportTest, RequestSentDuringTheHandlerIsServedNext) {
  std::atomic<bool> entered{false};
  RunningServer s(
      [&](Request& req) {
        if (req.path == "/slow") {
          entered = true;
          std::this_thread::sleep_for(200ms);
        }
        return Response::Text(200, req.path);
      },
      {}, GetParam());
  ASSERT_TRUE(s.ok());
  int fd = GetParam() ? ConnectUnix(s.socket_path()) : ConnectTcp(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  ASSERT_TRUE(SendAll(fd, "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  std::string got = ReadUntilClosed(fd, 10s, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_NE(got.find("/slow"), std::string::npos) << got;
  EXPECT_NE(got.find("/next"), std::string::npos) << got;
}

// A client that closes its connection while the handler runs cancels the request's context.
TEST_P(TransportTest, ClientGoneCancelsRequestContext) {
  std::promise<bool> canceled;
  std::atomic<bool> entered{false};
  RunningServer s(
      [&](Request& req) {
        entered = true;
        bool ended = req.ctx->WaitFor(20s);
        canceled.set_value(ended && base::Is(req.ctx->Err().error(), base::ErrCanceled));
        return Response::Text(200, "late");
      },
      {}, GetParam());
  ASSERT_TRUE(s.ok());
  int fd = GetParam() ? ConnectUnix(s.socket_path()) : ConnectTcp(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"));
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  ::close(fd);
  auto fut = canceled.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

// A request whose client left before the server took it up starts with its context ended, so
// a handler that changes something can refuse it (the caller gave up on it: a stalled process
// resumed later, say). A later client's request starts with a live context.
TEST(ServerTest, RequestOfAClientAlreadyGoneStartsEnded) {
  std::mutex mu;
  std::map<std::string, bool> ended_at_start;
  Server server([&](Request& r) {
    std::lock_guard lock(mu);
    ended_at_start[r.path] = r.ctx->Done();
    return Response::Text(200, "ran");
  });
  std::string path = ::testing::TempDir() + "gone-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  ASSERT_TRUE(server.ListenUnix(path));
  // Sent and closed while nothing serves yet: the kernel holds the connection in the backlog.
  int gone = ConnectUnix(path);
  ASSERT_GE(gone, 0);
  ASSERT_TRUE(SendAll(gone, "POST /gone HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"));
  ::close(gone);
  std::thread serving([&] { (void)server.Serve(); });
  Client client({.unix_socket = path, .timeout = 10s});
  auto answer = client.Do(base::Context::Background(), get("http://unix/present"));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->body, "ran");
  // A graceful shutdown lets every request taken up finish first.
  client.CloseIdleConnections();
  EXPECT_TRUE(server.Shutdown(base::Context::WithTimeout(base::Context::Background(), 5s)));
  serving.join();
  ::unlink(path.c_str());
  std::lock_guard lock(mu);
  EXPECT_EQ(ended_at_start, (std::map<std::string, bool>{{"/gone", true}, {"/present", false}}));
}

INSTANTIATE_TEST_SUITE_P(TcpAndUnix, TransportTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unix" : "Tcp"; });

TEST(ServerTest, SlowHandlerDoesNotStallOtherConnections) {
  Gate gate;
  std::atomic<bool> slow_done{false};
  RunningServer s([&](Request& req) {
    if (req.path == "/slow") {
      gate.Wait(30s);
      return Response::Text(200, "slow");
    }
    return Response::Text(200, "fast");
  });
  ASSERT_TRUE(s.ok());
  auto slow = std::async(std::launch::async, [&] {
    Client c = makeClient(s);
    auto r = c.Do(base::Context::Background(), get(s.Url("/slow")));
    slow_done = true;
    return r ? r->body : r.error().Text();
  });
  Client c = makeClient(s);
  for (int i = 0; i < 20; ++i) {
    auto r = c.Do(base::Context::Background(), get(s.Url("/fast")));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "fast");
  }
  EXPECT_FALSE(slow_done);
  gate.Open();
  EXPECT_EQ(slow.get(), "slow");
}

TEST(ServerTest, HeaderReadLimitCutsOffSlowClientsButNotIdleOnes) {
  ServerOptions opts;
  opts.read_header_timeout = 300ms;
  RunningServer s([](Request&) { return Response::Text(200, "ok"); }, opts);
  ASSERT_TRUE(s.ok());

  // Starts a request on `fd` and trickles its header a line every `every`: the server must cut
  // it off once the limit has passed since this request began, and not before.
  auto expect_cut_at_the_limit = [](int fd, std::chrono::milliseconds every) {
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n"));
    for (int i = 0; i < 100 && !cut; ++i) {
      std::this_thread::sleep_for(every);
      if (!SendAll(fd, "X-Slow: 1\r\n")) cut = true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) cut = true;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(cut);
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 4s);
  };

  // Trickling a header one line at a time does not extend the limit.
  int trickler = ConnectTcp(s.port());
  ASSERT_GE(trickler, 0);
  expect_cut_at_the_limit(trickler, 50ms);
  ::close(trickler);

  // A silent new connection is cut off too.
  int silent = ConnectTcp(s.port());
  bool closed = false;
  ReadUntilClosed(silent, 5s, &closed);
  EXPECT_TRUE(closed);
  ::close(silent);

  // Between requests a kept-alive connection may stay idle longer than the limit.
  int idle = ConnectTcp(s.port());
  ASSERT_TRUE(SendAll(idle, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_NE(ReadUntil(idle, "ok", 5s).find("200 OK"), std::string::npos);
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(SendAll(idle, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_NE(ReadUntil(idle, "ok", 5s).find("200 OK"), std::string::npos);

  // The next request on it gets a limit of its own, counted from its own start: not the one of
  // the request before, and not none.
  std::this_thread::sleep_for(150ms);
  expect_cut_at_the_limit(idle, 20ms);
  ::close(idle);
}

TEST(ServerTest, GracefulShutdownWaitsForRunningRequest) {
  Gate gate;
  std::atomic<bool> entered{false};
  RunningServer s([&](Request& req) {
    if (req.path == "/warm") return Response::Text(200, "warm");
    entered = true;
    gate.Wait(30s);
    return Response::Text(200, "finished");
  });
  ASSERT_TRUE(s.ok());
  // An idle kept-alive connection must not hold the shutdown up.
  Client idle_client = makeClient(s);
  ASSERT_TRUE(idle_client.Do(base::Context::Background(), get(s.Url("/warm"))));
  ASSERT_EQ(idle_client.IdleConnections(), 1);

  auto running = std::async(std::launch::async, [&] {
    Client c = makeClient(s);
    return c.Do(base::Context::Background(), get(s.Url("/work")));
  });
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);

  auto shutdown = std::async(std::launch::async, [&] {
    return s.server().Shutdown(base::Context::WithTimeout(base::Context::Background(), 20s));
  });
  // Serve returns at once; new connections are refused.
  auto serve = s.JoinServe();
  ASSERT_FALSE(serve);
  EXPECT_TRUE(base::Is(serve.error(), ErrServerClosed));
  int probe = -1;
  for (int i = 0; i < 500 && (probe = ConnectTcp(s.port())) >= 0; ++i) {
    ::close(probe);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(probe, 0);
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);  // still waiting

  gate.Open();
  auto res = running.get();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "finished");
  EXPECT_EQ(res->headers.Get("Connection"), "close");
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  auto st = shutdown.get();
  EXPECT_TRUE(st) << st.error().Text();
}

TEST(ServerTest, ShutdownPastDeadlineReportsItAndCloseCancelsRequests) {
  std::atomic<bool> entered{false};
  std::promise<bool> canceled;
  RunningServer s([&](Request& req) {
    entered = true;
    // Only the server's Close can end this context in time: the client stays connected.
    bool ended = req.ctx->WaitFor(30s);
    canceled.set_value(ended && base::Is(req.ctx->Err().error(), base::ErrCanceled));
    return Response::Text(200, "late");
  });
  ASSERT_TRUE(s.ok());
  auto running = std::async(std::launch::async, [&] {
    Client c = makeClient(s);
    return c.Do(base::Context::Background(), get(s.Url("/")));
  });
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  auto st = s.server().Shutdown(base::Context::WithTimeout(base::Context::Background(), 200ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  auto fut = canceled.get_future();
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);  // shutdown alone cancels nothing
  // Close cuts the connection off and cancels the running request; the client sees the failure.
  s.server().Close();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  auto res = running.get();
  EXPECT_FALSE(res);
}

TEST(ServerTest, BodiesEmptyHugeAndOverLimit) {
  ServerOptions opts;
  opts.max_body_bytes = 8 << 20;
  RunningServer s([](Request& req) { return Response::Text(200, req.body); }, opts);
  ASSERT_TRUE(s.ok());
  Client c = makeClient(s);
  auto bg = base::Context::Background();

  auto empty = c.Do(bg, post(s.Url("/"), ""));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "");

  std::string big(7 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  auto echoed = c.Do(bg, post(s.Url("/"), big));
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(echoed->body.size(), big.size());
  EXPECT_TRUE(echoed->body == big);

  // The server answers 413 before reading the body; the client stops sending and reads it.
  auto over = c.Do(bg, post(s.Url("/"), std::string(9 << 20, 'x')));
  ASSERT_TRUE(over) << over.error().Text();
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "Request Entity Too Large");
  // The server is still fine.
  auto after = c.Do(bg, post(s.Url("/"), "again"));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->body, "again");
}

TEST(ServerTest, MalformedAndTruncatedRequests) {
  std::atomic<int> handled{0};
  ServerOptions opts;
  opts.max_header_bytes = 4096;
  RunningServer s(
      [&](Request& req) {
        ++handled;
        return Response::Text(200, "echo:" + req.body);
      },
      opts);
  ASSERT_TRUE(s.ok());
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // the answer's status line prefix, or "" for none (just closed)
    int handled;       // handler calls this case causes
  } cases[] = {
      {"header cut short", "GET / HTTP/1.1\r\nHost: h\r\n", "", 0},
      {"body cut short", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc", "", 0},
      {"chunked body cut short",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "", 0},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400", 0},
      {"bad content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400", 0},
      {"header too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431", 0},
      {"declared body over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413", 0},
      {"chunked body",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200", 1},
      {"two pipelined",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\nPOST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n"
       "Connection: close\r\n\r\nZ",
       "HTTP/1.1 200", 2},
      {"http/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = handled;
    int fd = ConnectTcp(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.bytes));
    ::shutdown(fd, SHUT_WR);  // no more requests: a kept-alive connection then closes too
    bool closed = false;
    std::string got = ReadUntilClosed(fd, 10s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << got.substr(0, 80);
    }
    if (c.name == "two pipelined") {
      EXPECT_NE(got.find("echo:Z"), std::string::npos) << got;
    }
    EXPECT_EQ(handled - before, c.handled);
  }
  // Still serving.
  Client cl = makeClient(s);
  auto r = cl.Do(base::Context::Background(), post(s.Url("/"), "fine"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "echo:fine");
}

TEST(ServerTest, ThousandConnectionsAtOnce) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
    lim.rlim_cur = 4096;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::atomic<int> handled{0};
  constexpr int kConns = 1000;
  ServerOptions opts;
  opts.io_threads = 2;
  opts.max_queued_requests = kConns;  // all of them arrive at once; none is to be turned away
  RunningServer s(
      [&](Request& req) {
        ++handled;
        return Response::Text(200, "n=" + req.QueryValue("n"));
      },
      opts);
  ASSERT_TRUE(s.ok());
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    int fd = ConnectTcp(s.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  for (int i = 0; i < kConns; ++i) {
    ASSERT_TRUE(SendAll(fds[i], "GET /?n=" + std::to_string(i) +
                                    " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  }
  int good = 0;
  for (int i = 0; i < kConns; ++i) {
    bool closed = false;
    std::string got = ReadUntilClosed(fds[i], 30s, &closed);
    if (got.starts_with("HTTP/1.1 200") && got.ends_with("n=" + std::to_string(i))) ++good;
    ::close(fds[i]);
  }
  EXPECT_EQ(good, kConns);
  EXPECT_EQ(handled, kConns);
}

// A burst of new connections is taken up at once while busy connections keep the event loop
// turning, not one new connection per turn. Measured in turns, not time: the busy requests
// served while the burst waits for its answers.
TEST(ServerTest, BurstOfNewConnectionsIsNotStarvedByBusyOnes) {
  constexpr int kBusy = 20;
  constexpr int kNew = 40;
  std::atomic<int> busy_served{0};
  ServerOptions opts;
  opts.io_threads = 1;
  RunningServer s(Service{[&](Request& req) {
                            if (req.path == "/busy") {
                              std::this_thread::sleep_for(2ms);  // a turn of the loop takes time
                              ++busy_served;
                            }
                            return Response::Text(200, "done" + req.path);
                          },
                          [](const Request&) { return Lane::kInline; }},
                  opts);
  ASSERT_TRUE(s.ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.emplace_back([&] {
      int fd = ConnectTcp(s.port());
      while (fd >= 0 && !stop) {
        if (!SendAll(fd, "GET /busy HTTP/1.1\r\nHost: h\r\n\r\n")) break;
        if (ReadUntil(fd, "done/busy", 10s).find("done/busy") == std::string::npos) break;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (int i = 0; i < 1000 && busy_served < 5 * kBusy; ++i) std::this_thread::sleep_for(10ms);

  std::vector<int> fresh;
  for (int i = 0; i < kNew; ++i) {
    int fd = ConnectTcp(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /new HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    fresh.push_back(fd);
  }
  const int before = busy_served;
  int answered = 0;
  for (int fd : fresh) {
    bool closed = false;
    if (ReadUntilClosed(fd, 30s, &closed).find("done/new") != std::string::npos) ++answered;
    ::close(fd);
  }
  const int during = busy_served - before;
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(answered, kNew);
  // Taken one per turn, the burst would wait about kNew turns of kBusy requests each.
  EXPECT_LT(during, kNew * kBusy / 4) << "busy requests served while the burst waited";
}

TEST(ServerTest, ListenErrors) {
  RunningServer first([](Request&) { return Response::Text(200, ""); });
  ASSERT_TRUE(first.ok());
  Server second([](Request&) { return Response::Text(200, ""); });
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  auto st = second.ListenTCP(addr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "listen tcp " + addr + ": address already in use");

  Server bad([](Request&) { return Response::Text(200, ""); });
  auto no_port = bad.ListenTCP("127.0.0.1");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().Text(), "listen tcp 127.0.0.1: missing port in address");

  RunningServer on_unix([](Request&) { return Response::Text(200, ""); }, {}, true);
  ASSERT_TRUE(on_unix.ok());
  Server third([](Request&) { return Response::Text(200, ""); });
  auto taken = third.ListenUnix(on_unix.socket_path());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "address already in use");
  auto missing_dir = Server([](Request&) {
                       return Response::Text(200, "");
                     }).ListenUnix("/nonexistent-dir-for-test/x.sock");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().Text(), "no such file or directory");

  // Serve without Listen fails; Serve after Close reports the closed server.
  Server idle([](Request&) { return Response::Text(200, ""); });
  EXPECT_FALSE(idle.Serve());
  idle.Close();
  auto closed = idle.Serve();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrServerClosed));
}

TEST(ServerTest, HandlerExceptionBecomes500) {
  RunningServer s([](Request&) -> Response { throw std::runtime_error("boom"); });
  ASSERT_TRUE(s.ok());
  Client c = makeClient(s);
  auto r = c.Do(base::Context::Background(), get(s.Url("/")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 500);
}

}  // namespace
}  // namespace net
