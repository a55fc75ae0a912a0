// The listening sockets of /proc/net/tcp and tcp6 as the kernel writes them (each 32-bit word of
// an address in the machine's byte order, the port in hex): which lines count, how addresses read
// back, and the merged, sorted listing of a /proc tree of the test's own.
#include "agent/system/listening_sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace agent {
namespace {

using protocol::ListeningSocket;
namespace fs = std::filesystem;

const char* const kTCP =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1228 1 000000003e0a242e 100 0 0 10 0\n"
    "   1: 3500007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000   101        0 "
    "1300 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:8630 0100007F:B56B 06 00000000:00000000 03:00000C97 00000000     0        0 0 "
    "3 00000000d6ccbd85\n"
    "   3: 0500710C:1F90 0A00000A:D431 01 00000000:00000000 02:000A7B1E 00000000     0        0 "
    "1400 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0500710C:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1401 1 0000000000000000 100 0 0 10 0\n"
    "   5: garbage\n";

const char* const kTCP6 =
    "  sl  local_address                         remote_address                        st\n"
    "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 1229 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 1230 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000500710C:01BB 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 1231 1 0000000000000000 100 0 0 10 0\n";

bool littleEndian() {
  const std::uint32_t one = 1;
  return *reinterpret_cast<const unsigned char*>(&one) == 1;
}

TEST(ListeningSocketsTest, OnlyListeningLinesWithTheirAddressesAndPorts) {
  if (!littleEndian()) GTEST_SKIP() << "the samples are of a little-endian kernel";
  EXPECT_EQ(parseListeningSockets(kTCP, "tcp"),
            (std::vector<ListeningSocket>{{"tcp", "0.0.0.0", 22},
                                          {"tcp", "127.0.0.53", 53},
                                          {"tcp", "12.113.0.5", 8080}}));
  EXPECT_EQ(parseListeningSockets(kTCP6, "tcp6"),
            (std::vector<ListeningSocket>{{"tcp6", "::", 22},
                                          {"tcp6", "::1", 8080},
                                          {"tcp6", "::ffff:12.113.0.5", 443}}));
  // An IPv4 file read as IPv6 (or the other way round) gives nothing rather than wrong addresses.
  EXPECT_TRUE(parseListeningSockets(kTCP, "tcp6").empty());
  EXPECT_TRUE(parseListeningSockets("", "tcp").empty());
}

TEST(ListeningSocketsTest, BothFilesMergedAndSortedAndTCP6Optional) {
  if (!littleEndian()) GTEST_SKIP() << "the samples are of a little-endian kernel";
  const fs::path dir = fs::temp_directory_path() / ("hk-listen-" + std::to_string(::getpid()));
  fs::create_directories(dir / "net");
  std::ofstream(dir / "net" / "tcp") << kTCP;
  std::ofstream(dir / "net" / "tcp6") << kTCP6;
  auto all = readListeningSockets(dir.string());
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::pair<std::int64_t, std::string>> seen;
  for (const ListeningSocket& s : *all) seen.emplace_back(s.port, s.protocol + " " + s.address);
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::string>>{
                      {22, "tcp 0.0.0.0"},
                      {22, "tcp6 ::"},
                      {53, "tcp 127.0.0.53"},
                      {443, "tcp6 ::ffff:12.113.0.5"},
                      {8080, "tcp 12.113.0.5"},
                      {8080, "tcp6 ::1"}}));

  fs::remove(dir / "net" / "tcp6");
  auto v4 = readListeningSockets(dir.string());
  ASSERT_TRUE(v4) << v4.error().Text();
  EXPECT_EQ(v4->size(), 3u);
  fs::remove(dir / "net" / "tcp");
  auto none = readListeningSockets(dir.string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text().rfind("read listening sockets: ", 0), 0u) << none.error().Text();
  fs::remove_all(dir);
}

TEST(ListeningSocketsTest, TheKernelListsASocketThisProcessListensOn) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const ListeningSocket mine{"tcp", "127.0.0.1", ntohs(addr.sin_port)};

  auto got = readListeningSockets("/proc");
  ::close(fd);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_NE(std::find(got->begin(), got->end(), mine), got->end()) << mine.port;
}

}  // namespace
}  // namespace agent
