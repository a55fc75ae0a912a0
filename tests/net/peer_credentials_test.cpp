// A Unix-socket server sees who connected (the kernel's credentials of the peer) and may refuse
// a peer before reading anything from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "net/client.h"
#include "net/server.h"
#include "net_test_util.h"
#include "support/peer_child.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::ReadUntilClosed;
using testing::RunningServer;
using testing::SendAll;

using testsupport::ChildResult;
using testsupport::kNobody;
using testsupport::RequestAsUser;

// Records the peer of every request it serves.
struct PeerLog {
  std::mutex mu;
  std::vector<std::optional<PeerCredentials>> seen;

  Handler Recorder() {
    return [this](Request& req) {
      std::lock_guard lock(mu);
      seen.push_back(req.peer);
      return Response::Text(200, "served");
    };
  }
  std::vector<std::optional<PeerCredentials>> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Lets every user reach the server's socket, as a socket meant for other users would be.
void openToEveryone(const RunningServer& s) {
  std::string dir = s.socket_path().substr(0, s.socket_path().rfind('/'));
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(s.socket_path().c_str(), 0777), 0);
}

TEST(PeerCredentialsTest, HandlersSeeTheUnixPeerAndNoneOverTcp) {
  PeerLog log;
  RunningServer on_unix(log.Recorder(), {}, true);
  ASSERT_TRUE(on_unix.ok());
  ClientOptions o;
  o.unix_socket = on_unix.socket_path();
  o.timeout = 20s;
  Request get;
  get.target = "http://unix/who";
  auto r = Client(o).Do(base::Context::Background(), get);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);

  RunningServer on_tcp(log.Recorder());
  ASSERT_TRUE(on_tcp.ok());
  get.target = on_tcp.Url("/who");
  r = Client(ClientOptions{.timeout = 20s}).Do(base::Context::Background(), get);
  ASSERT_TRUE(r) << r.error().Text();

  auto seen = log.Seen();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0].has_value());
  EXPECT_EQ(seen[0]->pid, ::getpid());
  EXPECT_EQ(seen[0]->uid, ::getuid());
  EXPECT_EQ(seen[0]->gid, ::getgid());
  EXPECT_FALSE(seen[1].has_value());
}

// The filter runs before anything is read: a refused peer gets 403 and its connection closes,
// and no handler runs for it. Another user's credentials come through as that user's.
TEST(PeerCredentialsTest, FilterRefusesAPeerBeforeReadingIt) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  struct Case {
    std::string name;
    std::function<bool(const PeerCredentials&)> filter;
    const char* root_sees;
    const char* nobody_sees;
    size_t served;
  } cases[] = {
      {"no filter", nullptr, "HTTP/1.1 200 ", "HTTP/1.1 200 ", 2},
      {"root only", [](const PeerCredentials& c) { return c.uid == 0; }, "HTTP/1.1 200 ",
       "HTTP/1.1 403 ", 1},
      {"nobody only", [](const PeerCredentials& c) { return c.uid == kNobody; }, "HTTP/1.1 403 ",
       "HTTP/1.1 200 ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerLog log;
    ServerOptions opts;
    opts.accept_peer = c.filter;
    RunningServer s(log.Recorder(), opts, true);
    ASSERT_TRUE(s.ok());
    openToEveryone(s);

    int fd = testing::ConnectUnix(s.socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /who HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    std::string got = ReadUntilClosed(fd, 10s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.starts_with(c.root_sees)) << got.substr(0, 40);

    ChildResult child = RequestAsUser(s.socket_path(), kNobody, c.nobody_sees);
    EXPECT_EQ(child.exit_code, 0);

    auto seen = log.Seen();
    ASSERT_EQ(seen.size(), c.served);
    for (const auto& peer : seen) {
      ASSERT_TRUE(peer.has_value());
      bool is_child = peer->uid == kNobody;
      EXPECT_EQ(peer->gid, is_child ? kNobody : ::getgid());
      EXPECT_EQ(peer->pid, is_child ? child.pid : ::getpid());
    }
  }
}

}  // namespace
}  // namespace net
