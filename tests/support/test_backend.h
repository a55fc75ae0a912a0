// A configuration backend of the tests' own, on 127.0.0.1: plain HTTP or TLS with a certificate
// made at test time. It records every request (bearer token included), checks each snapshot's
// hash and signature on its own, with OpenSSL, from the bytes received, and answers as the test
// scripts it: any status and body, an endless body, no answer at all, or an answer held back
// until the test releases it. One thread per connection; every connection is closed after its
// answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// What the backend found in one snapshot post.
struct SnapshotCheck {
  bool hash_ok = false;       // the hash is the SHA-256 of the rebuilt document for `reason`
  std::string reason;         // the reason whose document matched; empty when none did
  bool was_signed = false;    // a signature was sent
  bool signature_ok = false;  // it is the HMAC-SHA-256 of the hash under the test's key
};

// Rebuilds the hashed document from a posted body (the body without hash and signature, plus
// meta {reason}) for each of `reasons`, and checks hash and signature. Uses only OpenSSL and the
// text of the body.
SnapshotCheck CheckSnapshot(const std::string& body, const std::string& signing_key,
                            const std::vector<std::string>& reasons);

// The reasons a controller publishes with.
const std::vector<std::string>& KnownSnapshotReasons();

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string content_type, accept;
  std::optional<std::string> authorization;
  std::map<std::string, std::string> headers;  // every header, by its lower-case name
  std::string body;
  SnapshotCheck snapshot;
};

struct BackendAnswer {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  // When set, this many bytes of 'x' are sent as the body (Content-Length says so), in pieces.
  std::size_t stream_bytes = 0;
  bool hold = false;       // wait for Release() (or the backend's end) before answering
  bool no_answer = false;  // close the connection without answering
};

class TestBackend {
 public:
  struct Options {
    std::string cert_file, key_file;  // both set: TLS
    std::string signing_key;          // what signatures are checked against
  };
  explicit TestBackend(Options options);
  TestBackend() : TestBackend(Options{}) {}
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://…".
  std::string URL(const std::string& host = "127.0.0.1") const;

  // How the n-th request (from 0) is answered; the default answers 200 "{}".
  void Script(std::function<BackendAnswer(int n)> script);
  void Release();

  std::vector<ReceivedRequest> Requests() const;
  int Count() const;
  // Waits until `n` requests have arrived.
  bool WaitForRequests(int n, std::chrono::milliseconds limit) const;
  int MaxInFlight() const { return max_in_flight_.load(); }
  // Bytes of streamed bodies actually sent, across requests.
  std::size_t StreamedBytes() const { return streamed_.load(); }
  // Waits until every connection has been handled and closed.
  bool WaitIdle(std::chrono::milliseconds limit) const;

 private:
  struct Conn;
  void acceptLoop();
  void serve(int fd);
  void handle(Conn& c);

  Options opts_;
  void* tls_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::function<BackendAnswer(int)> script_;
  std::vector<ReceivedRequest> received_;
  bool released_ = false;
  int open_ = 0;
  std::vector<std::thread> workers_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<std::size_t> streamed_{0};
};

// The number of descriptors this process has open.
int OpenDescriptors();

}  // namespace testsupport
