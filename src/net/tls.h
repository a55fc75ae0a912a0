// TLS for the HTTP client, over OpenSSL: a context that holds the trust store, and client
// sessions on connected non-blocking sockets. A session verifies the server's certificate chain
// against the trust store and the certificate's names against the host the URL names (DNS name
// or IP address); the handshake fails otherwise. Internal to the net library.
//
// A TlsContext is safe for concurrent use once made; a TlsSession belongs to one call at a time.
// OpenSSL keeps its error queue per thread: every operation here clears it first and turns what
// it holds into the returned error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace net {

// The outcome of one non-blocking step: `n` bytes moved, or `want` (POLLIN or POLLOUT) when the
// step must wait for the socket and be repeated; neither means the peer closed (reads only).
struct IoStep {
  size_t n = 0;
  short want = 0;
};

class TlsContext {
 public:
  // Trusts the certificates of the PEM file `ca_file`, or the system's trust store (Debian's
  // ca-certificates, /etc/ssl/certs) when it is empty. Fails when the file cannot be loaded.
  static base::Result<std::shared_ptr<TlsContext>> New(const std::string& ca_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

 private:
  friend class TlsSession;
  struct Impl;
  explicit TlsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class TlsSession {
 public:
  // A session over the connected socket `fd` (not owned) to `host` (a DNS name or an IP
  // address, without brackets), which the certificate must name.
  static base::Result<std::unique_ptr<TlsSession>> New(const TlsContext& ctx, int fd,
                                                       const std::string& host);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // One handshake step: n == 1 when done. A refused certificate fails with
  // "tls handshake: certificate verify failed (<reason>)".
  base::Result<IoStep> Handshake();
  base::Result<IoStep> Write(std::string_view data);
  base::Result<IoStep> Read(char* buf, size_t size);

 private:
  struct Impl;
  explicit TlsSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
