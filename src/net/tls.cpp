/*
 * Drives OpenSSL one step at a time on a connected client socket. TlsContext::New prepares the
 * SSL_CTX; TlsSession::New derives an SSL from it, ties it to the descriptor through a custom BIO
 * and sets the name to verify. The caller then repeats Handshake until `n` is 1 and goes on to
 * Write and Read, polling for `want` in between. Impl::Step translates what the SSL calls return
 * and relies on the error queue being cleared before each of them.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/fd.h"

namespace net {
namespace {

// The reasons OpenSSL queued on this thread, oldest first, and the queue emptied.
std::string takeErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += "; ";
    out += reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  }
  return out.empty() ? "unknown error" : out;
}

// The socket BIO of OpenSSL writes with write(2), which raises SIGPIPE on a connection the peer
// has closed and would end the program; this one sends with MSG_NOSIGNAL instead. The
// descriptor is the BIO's data and is not owned.
int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bioWrite(BIO* b, const char* data, int len) {
  // SSL_get_error reads these flags, and they outlive the call: one left from an earlier EAGAIN
  // would make a hard failure look like WANT_WRITE.
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(bioFd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(bioFd(b), buf, static_cast<size_t>(len), 0);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and takes 0 as failure; nothing is buffered here,
// so a flush succeeds at once.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// BIO_read and BIO_write refuse a BIO whose init flag is unset.
int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  // Built once, on first use, and kept for the life of the process, since the BIOs of all sessions
  // point to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vpndeck socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

bool isIPAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

struct TlsContext::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

base::Result<std::shared_ptr<TlsContext>> TlsContext::New(const std::string& ca_file) {
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (impl->ctx == nullptr) return base::Fail("tls: create context: " + takeErrors());
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  // A write may return once part of the data has gone out, and a repeated write may pass the same
  // bytes at another address, which OpenSSL otherwise rejects as a bad retry.
  SSL_CTX_set_mode(impl->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Many servers close without a close_notify; a body that ends with the connection then ends
  // there instead of failing the call.
  SSL_CTX_set_options(impl->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(impl->ctx) != 1) {
      return base::Fail("tls: load the system trust store: " + takeErrors());
    }
  } else if (SSL_CTX_load_verify_locations(impl->ctx, ca_file.c_str(), nullptr) != 1) {
    return base::Fail("tls: load trust store " + ca_file + ": " + takeErrors());
  }
  return std::shared_ptr<TlsContext>(new TlsContext(std::move(impl)));
}

struct TlsSession::Impl {
  SSL* ssl = nullptr;
  ~Impl() { SSL_free(ssl); }

  // Turns the result of an SSL call into a step or an error.
  base::Result<IoStep> Step(int rc, std::string_view what) {
    if (rc > 0) return IoStep{static_cast<size_t>(rc), 0};
    int saved_errno = errno;
    switch (SSL_get_error(ssl, rc)) {
      case SSL_ERROR_WANT_READ:
        return IoStep{0, POLLIN};
      case SSL_ERROR_WANT_WRITE:
        return IoStep{0, POLLOUT};
      case SSL_ERROR_ZERO_RETURN:
        return IoStep{};
      case SSL_ERROR_SYSCALL:
        // With an empty queue the socket itself decided the outcome: rc -1 with ECONNRESET becomes
        // a system error, rc 0 a close. Queued reasons are reported by the default case.
        if (ERR_peek_error() == 0) {
          if (saved_errno != 0 && rc < 0)
            return base::Wrap(std::string(what), base::SysError(saved_errno));
          return IoStep{};  // the peer closed without a close_notify
        }
        [[fallthrough]];
      default:
        return base::Fail(std::string(what) + ": " + takeErrors());
    }
  }
};

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsSession::~TlsSession() = default;

base::Result<std::unique_ptr<TlsSession>> TlsSession::New(const TlsContext& ctx, int fd,
                                                          const std::string& host) {
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->ssl = SSL_new(ctx.impl_->ctx);
  if (impl->ssl == nullptr) return base::Fail("tls: new session: " + takeErrors());
  BIO* bio = BIO_new(socketMethod());
  if (bio == nullptr) return base::Fail("tls: new session: " + takeErrors());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  SSL_set_bio(impl->ssl, bio, bio);  // the session owns the BIO from here on
  X509_VERIFY_PARAM* param = SSL_get0_param(impl->ssl);
  bool named;
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // DNS names only. A DNS name goes out as SNI, so that the server can pick its certificate, and
  // is matched with whole-label wildcards alone: `*.host` can match, `w*.host` cannot.
  if (isIPAddress(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set_tlsext_host_name(impl->ssl, host.c_str()) == 1 &&
            SSL_set1_host(impl->ssl, host.c_str()) == 1;
  }
  if (!named) return base::Fail("tls: server name " + host + ": " + takeErrors());
  SSL_set_connect_state(impl->ssl);
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(impl)));
}

base::Result<IoStep> TlsSession::Handshake() {
  ERR_clear_error();
  int rc = SSL_do_handshake(impl_->ssl);
  if (rc == 1) return IoStep{1, 0};
  // Looked at before Step, which would give only OpenSSL's general reason; the result stays
  // X509_V_OK while the handshake merely waits.
  long verify = SSL_get_verify_result(impl_->ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return base::Fail(std::string("tls handshake: certificate verify failed (") +
                      X509_verify_cert_error_string(verify) + ")");
  }
  ASSIGN_OR_RETURN(IoStep step, impl_->Step(rc, "tls handshake"));
  if (step.want == 0) return base::Fail("tls handshake: connection closed by the server");
  return step;
}

base::Result<IoStep> TlsSession::Write(std::string_view data) {
  ERR_clear_error();
  // SSL_write takes an int, so 3 GiB of data is offered as its first 1 GiB; the caller continues
  // from `n`.
  int len = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
  ASSIGN_OR_RETURN(IoStep step, impl_->Step(SSL_write(impl_->ssl, data.data(), len), "tls write"));
  if (step.n == 0 && step.want == 0) return base::Fail("tls write: connection closed");
  return step;
}

// A step with neither bytes nor `want` passes through as the end of data, where Write makes it an
// error. Decrypted bytes can sit inside the SSL object, where poll() cannot see them, so a read
// has to be tried before waiting.
base::Result<IoStep> TlsSession::Read(char* buf, size_t size) {
  ERR_clear_error();
  int len = static_cast<int>(std::min<size_t>(size, 1 << 30));
  return impl_->Step(SSL_read(impl_->ssl, buf, len), "tls read");
}

}  // namespace net
