#include "support/test_backend.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

std::string hex(const unsigned char* p, unsigned n) {
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    out += buf;
  }
  return out;
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

std::string hmacHex(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  return hex(md, n);
}

// The text of a 64-digit hex member `key` at `pos` (which must start `,"key":"`), moving `pos`
// past it; empty when it is not there.
std::string takeHexMember(const std::string& body, size_t& pos, const std::string& key) {
  const std::string head = ",\"" + key + "\":\"";
  if (body.compare(pos, head.size(), head) != 0) return "";
  size_t start = pos + head.size();
  // The 64 characters and the closing quote must fit: with start at 100 the body needs at least
  // 165 bytes. On failure pos stays where it was.
  if (start + 65 > body.size() || body[start + 64] != '"') return "";
  pos = start + 65;
  return body.substr(start, 64);
}

struct Received {
  std::string head;
  std::string body;
};

}  // namespace

const std::vector<std::string>& KnownSnapshotReasons() {
  static const std::vector<std::string> reasons = {
      "node.create",        "node.update", "node.archive", "node.delete",
      "nat.create",         "nat.update",  "nat.archive",  "network.access_policy.update",
      "system.import_live", "unspecified"};
  return reasons;
}

SnapshotCheck CheckSnapshot(const std::string& body, const std::string& signing_key,
                            const std::vector<std::string>& reasons) {
  SnapshotCheck out;
  // The request is the document's members with hash and signature after created_at and without
  // meta: cut those two out and put meta back before the final brace.
  size_t at = body.find(",\"hash\":\"");
  if (at == std::string::npos || body.empty() || body.back() != '}') return out;
  size_t pos = at;
  std::string hash = takeHexMember(body, pos, "hash");
  if (hash.empty()) return out;
  std::string signature = takeHexMember(body, pos, "signature");
  out.was_signed = !signature.empty();
  // For {"id":1,"hash":"..","signature":"..","x":2} this leaves {"id":1,"x":2 without the final
  // brace. pos is just behind a quote and the last byte is a brace, so the length cannot go below
  // zero.
  std::string members = body.substr(0, at) + body.substr(pos, body.size() - 1 - pos);
  // The request does not carry the reason, so each candidate is tried until the hash fits; a
  // reason outside the list leaves hash_ok false.
  for (const std::string& reason : reasons) {
    if (sha256Hex(members + ",\"meta\":{\"reason\":\"" + reason + "\"}}") == hash) {
      out.hash_ok = true;
      out.reason = reason;
      break;
    }
  }
  // The signature covers the hex text of the hash, not the document, so it can be right while
  // hash_ok is false. An empty key never gives true.
  out.signature_ok =
      out.was_signed && !signing_key.empty() && hmacHex(signing_key, hash) == signature;
  return out;
}

// Owns an accepted descriptor and, once handle sets it, the TLS session on top, which is freed
// before the descriptor is closed. Read gives zero or less at the end of the stream, on an error
// or on a timeout.
struct TestBackend::Conn {
  int fd;
  SSL* ssl = nullptr;
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
  }
  long Read(char* buf, size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  bool Write(const char* data, size_t n) {
    while (n > 0) {
      // One call may take only part of the data, so the loop goes on with the rest.
      long w = ssl != nullptr ? SSL_write(ssl, data, static_cast<int>(n))
                              : ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
};

TestBackend::TestBackend(Options options) : opts_(std::move(options)) {
  // Without a certificate file tls_ stays null, and that alone selects plain HTTP later on.
  if (!opts_.cert_file.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_file(ctx, opts_.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, opts_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      std::abort();
    }
    tls_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so the kernel picks a free one and getsockname tells which.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("test backend: listen");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket and its workers use tls_.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestBackend::~TestBackend() {
  stopping_ = true;
  {
    // Notifying under the lock closes a gap: a worker that has just seen stopping_ as false holds
    // mu_ until it sleeps, so it cannot miss this call.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // After this join no new workers appear, so the list taken below is complete. They are joined
  // without mu_, which each worker needs in order to finish.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  if (tls_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string TestBackend::URL(const std::string& host) const {
  return std::string(tls_ != nullptr ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

void TestBackend::Script(std::function<BackendAnswer(int)> script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void TestBackend::Release() {
  std::lock_guard lock(mu_);
  // Nothing here clears the flag, so answers held later go out at once too.
  released_ = true;
  cv_.notify_all();
}

std::vector<ReceivedRequest> TestBackend::Requests() const {
  std::lock_guard lock(mu_);
  return received_;
}

int TestBackend::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(received_.size());
}

bool TestBackend::WaitForRequests(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return static_cast<int>(received_.size()) >= n; });
}

bool TestBackend::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Also true at once when no connection has been accepted yet.
  return cv_.wait_for(lock, limit, [&] { return open_ == 0; });
}

void TestBackend::acceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout bounds how long a stop goes unnoticed: stopping_ is looked at again at least
    // about every 50 ms while no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Counted before the worker exists, so its decrement cannot come first.
    ++open_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestBackend::serve(int fd) {
  // A client that goes away mid-answer must not end the test program.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // Needed for TLS: plain sends pass MSG_NOSIGNAL, but the writes inside SSL_write do not. The
  // mask holds for this thread only.
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  // Ten seconds for one read or write, so a silent client cannot keep the worker, and the
  // destructor that joins it, forever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  {
    // The inner block closes the connection before open_ drops, so the descriptors are gone when
    // WaitIdle sees zero.
    Conn c{fd};
    handle(c);
  }
  std::lock_guard lock(mu_);
  --open_;
  cv_.notify_all();
}

void TestBackend::handle(Conn& c) {
  if (tls_ != nullptr) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(c.ssl, c.fd);
    if (SSL_accept(c.ssl) != 1) {  // the client refused our certificate, or hung up
      ERR_clear_error();
      return;
    }
  }
  std::string data;
  char buf[16384];
  size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = c.Read(buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  ReceivedRequest req;
  std::string head = data.substr(0, header_end);
  std::string body = data.substr(header_end + 4);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  req.method = first.substr(0, first.find(' '));
  req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
  size_t content_length = 0;
  for (size_t p = line_end; p != std::string::npos && p < head.size();) {
    size_t start = p + 2;
    size_t end = head.find("\r\n", start);
    std::string line =
        head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    p = end;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "content-length") content_length = std::stoul(value);
    if (name == "content-type") req.content_type = value;
    if (name == "accept") req.accept = value;
    if (name == "authorization") req.authorization = value;
    req.headers[name] = value;
  }
  while (body.size() < content_length) {
    long n = c.Read(buf, sizeof buf);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  req.body = body;
  req.snapshot = CheckSnapshot(body, opts_.signing_key, KnownSnapshotReasons());

  int now = ++in_flight_;
  for (int seen = max_in_flight_.load();
       now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
  }
  BackendAnswer answer;
  {
    std::unique_lock lock(mu_);
    int n = static_cast<int>(received_.size());
    received_.push_back(std::move(req));
    cv_.notify_all();
    if (script_) answer = script_(n);
    if (answer.hold) cv_.wait(lock, [this] { return released_ || stopping_.load(); });
  }
  if (!answer.no_answer) {
    size_t length = answer.stream_bytes > 0 ? answer.stream_bytes : answer.body.size();
    std::string head_out =
        "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: " + answer.content_type +
        "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    bool ok = c.Write(head_out.data(), head_out.size());
    if (ok && answer.stream_bytes == 0) {
      c.Write(answer.body.data(), answer.body.size());
    } else if (ok) {
      std::string piece(64 * 1024, 'x');
      for (size_t left = answer.stream_bytes; left > 0 && !stopping_;) {
        size_t n = std::min(left, piece.size());
        if (!c.Write(piece.data(), n)) break;
        streamed_ += n;
        left -= n;
      }
    }
    if (c.ssl != nullptr) SSL_shutdown(c.ssl);
  }
  --in_flight_;
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    --n;  // the directory's own descriptor
  }
  return n;
}

}  // namespace testsupport
