/*
 * Drives Client over real sockets and checks how a call ends, what its error says and what stays
 * in the connection pool. Tests that need a server start a RunningServer on its own thread, check
 * ok() before using its address, and send through Do. BlockingServer holds a request open until
 * the client's disconnect reaches the handler as an ended context, which makes aborts visible from
 * both sides. Failures are judged by identity with Is or by their text, and IdleConnections shows
 * whether a connection was kept for reuse.
 */
#include "net/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "net_test_util.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::RunningServer;
using Clock = std::chrono::steady_clock;

Request get(const std::string& url) {
  Request r;
  r.target = url;
  return r;
}

// A server whose handler blocks until its request context ends, and reports that it did.
struct BlockingServer {
  // A promise takes one value, so each BlockingServer can serve a single request; a second would
  // throw in set_value. Both this and calls are declared before server, so they are destroyed
  // after its destructor has closed it and joined its thread.
  std::promise<bool> saw_cancel;
  std::atomic<int> calls{0};
  RunningServer server{[this](Request& req) {
    ++calls;
    // The 20s bound turns a disconnect that never arrives into a false result instead of a hung
    // handler.
    bool ended = req.ctx->WaitFor(20s);
    saw_cancel.set_value(ended);
    return Response::Text(200, "late");
  }};
};

TEST(ClientTest, TimeoutCancelAndDeadlineAbortPromptly) {
  struct Case {
    std::string name;
    // The context cases pass 0ms and still expect the context's own error after about 200ms, so
    // zero must not act as a timeout that expires at once.
    std::chrono::milliseconds client_timeout;
    // A factory rather than a ready context: it runs as Do is called, so the 200ms does not start
    // while the table is built or the server starts.
    std::function<base::ContextPtr()> make_ctx;
    const base::Error* want;
  };
  base::ContextPtr to_cancel;
  std::vector<Case> cases = {
      {"client timeout", 200ms, [] { return base::Context::Background(); }, &ErrClientTimeout},
      {"context deadline", 0ms,
       [] { return base::Context::WithTimeout(base::Context::Background(), 200ms); },
       &base::ErrDeadlineExceeded},
      {"context cancel", 0ms,
       [&] {
         to_cancel = base::Context::WithCancel(base::Context::Background());
         // The detached thread captures its own copy of the pointer, so it does not depend on this
         // function's locals when it wakes.
         std::thread([c = to_cancel] {
           std::this_thread::sleep_for(200ms);
           c->Cancel();
         }).detach();
         return to_cancel;
       },
       &base::ErrCanceled},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingServer bs;
    ASSERT_TRUE(bs.server.ok());
    ClientOptions opts;
    opts.timeout = c.client_timeout;
    Client client(opts);
    auto start = Clock::now();
    auto r = client.Do(c.make_ctx(), get(bs.server.Url("/block")));
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Text();
    EXPECT_TRUE(r.error().Text().starts_with("GET " + bs.server.Url("/block") + ": "))
        << r.error().Text();
    // The lower bound leaves 50ms of slack under the 200ms trigger. The upper one is far below the
    // handler's 20s wait, so passing means the client gave up by itself and did not wait for the
    // answer.
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 5s);
    // The abandoned connection was closed, which ended the server's request context.
    auto fut = bs.saw_cancel.get_future();
    // Waiting with a limit comes first because get() would block forever if the handler never set
    // the promise.
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(fut.get());
    // A late answer could still arrive on an aborted connection, and the next call would take it
    // for its own, so the connection must not enter the pool.
    EXPECT_EQ(client.IdleConnections(), 0);
  }
}

TEST(ClientTest, EndedContextFailsWithoutSending) {
  BlockingServer bs;
  ASSERT_TRUE(bs.server.ok());
  Client client;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  auto r = client.Do(ctx, get(bs.server.Url("/")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  // Gives a request sent by mistake time to reach the handler; reading calls at once could see 0
  // too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bs.calls, 0);
}

TEST(ClientTest, ReadableTransportErrors) {
  std::string dir = RunningServer::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  // A port that was just free: bind one, note it, close it.
  int port = 0;
  {
    Server tmp([](Request&) { return Response{}; });
    ASSERT_TRUE(tmp.ListenTCP("127.0.0.1:0"));
    port = tmp.Port();
  }
  struct Case {
    std::string name;
    std::string unix_socket;
    std::string url;
    // The whole text is compared: method, URL, then the cause. It is built at run time because the
    // directory and the port differ from run to run.
    std::string want;
  } cases[] = {
      {"missing socket", dir + "/none.sock", "http://unix/agent/v1/health",
       "GET http://unix/agent/v1/health: dial unix " + dir +
           "/none.sock: no such file or directory"},
      {"refused", "", "http://127.0.0.1:" + std::to_string(port) + "/",
       "GET http://127.0.0.1:" + std::to_string(port) +
           "/: dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused"},
      {"scheme", "", "ftp://example.invalid/",
       "GET ftp://example.invalid/: unsupported protocol scheme \"ftp\""},
      {"no host", "", "http:///x", "GET http:///x: no host in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.unix_socket = c.unix_socket;
    o.timeout = 5s;
    Client client(o);
    auto r = client.Do(base::Context::Background(), get(c.url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  std::filesystem::remove_all(dir);
}

TEST(ClientTest, ResponseOverBodyLimitFails) {
  RunningServer s([](Request&) { return Response::Text(200, std::string(4096, 'x')); });
  ASSERT_TRUE(s.ok());
  ClientOptions o;
  // The body is 4096 bytes against a limit of 1024, so the call must fail rather than return a
  // shortened body, and the connection is not pooled.
  o.max_response_body = 1024;
  Client client(o);
  auto r = client.Do(base::Context::Background(), get(s.Url("/")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("body limit"), std::string::npos) << r.error().Text();
  EXPECT_EQ(client.IdleConnections(), 0);
}

// One client shared by many threads: every call gets its own answer and the pool stays bounded.
TEST(ClientTest, ConcurrentCallsShareThePool) {
  RunningServer s([](Request& req) { return Response::Text(200, req.body); }, {}, true);
  ASSERT_TRUE(s.ok());
  ClientOptions o;
  o.unix_socket = s.socket_path();
  o.timeout = 20s;
  o.max_idle_per_host = 3;
  Client client(o);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Request r;
        r.method = "POST";
        r.target = s.Url("/echo");
        // Bodies such as "3/17" are unique across all threads, so an answer delivered to the wrong
        // call fails the comparison.
        r.body = std::to_string(t) + "/" + std::to_string(i);
        auto res = client.Do(base::Context::Background(), r);
        if (res && res->body == r.body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 8 * 25);
  // Calls have ended by now, so the idle count is stable: at least one connection was kept, and no
  // more than max_idle_per_host.
  EXPECT_GE(client.IdleConnections(), 1);
  EXPECT_LE(client.IdleConnections(), 3);
  client.CloseIdleConnections();
  EXPECT_EQ(client.IdleConnections(), 0);
}

// A peer that answers one request per connection with keep-alive and then closes: the client
// must notice the closed pooled connection and dial afresh.
TEST(ClientTest, ClosedPooledConnectionIsNotReused) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(ls, 8), 0);
  // Binding with port 0 lets the kernel choose one; getsockname writes the choice back into addr.
  socklen_t len = sizeof(addr);
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  std::atomic<int> accepted{0};
  std::thread peer([&] {
    for (int i = 0; i < 3; ++i) {
      int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted;
      testing::ReadUntil(c, "\r\n\r\n", 5s);
      // The answer does not announce the close, so under HTTP/1.1 the client may pool the
      // connection, which then closes under it.
      testing::SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
      ::close(c);
    }
  });
  Client client;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (int i = 0; i < 3; ++i) {
    auto r = client.Do(base::Context::Background(), get(url));
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_EQ(r->body, "hi");
    std::this_thread::sleep_for(50ms);  // let the peer's close arrive
  }
  // Joined before the listening socket is closed, as the peer may still be using it. Three accepts
  // for three calls show that each call dialed anew.
  peer.join();
  ::close(ls);
  EXPECT_EQ(accepted, 3);
}

}  // namespace
}  // namespace net
