/*
 * Makes a self-signed P-256 authority, then a second key with a server certificate that the
 * authority's key signs, and writes both certificates and the server key as three PEM files. A
 * certificate gets its issuer and extensions before it is signed, because the signature covers
 * them. The authority's own key is never written, so nothing more can be signed with it after the
 * call.
 */
#include "support/test_pki.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace testsupport {
namespace {

// Prints OpenSSL's queued errors and aborts, so the callers need no error path. It also guards
// plain file opening, where that queue can be empty.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context names both certificates because some values are computed: "hash" is taken from the
// subject's public key, and "keyid" is copied from the issuer's subject key identifier.
// X509_add_ext stores a copy, so the extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

Cert newCert(EVP_PKEY* key, const std::string& common_name, long serial) {
  Cert cert(X509_new(), &X509_free);
  check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open PEM file");
  if (cert != nullptr) check(PEM_write_X509(f, cert) == 1, "PEM_write_X509");
  if (key != nullptr) {
    check(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_PrivateKey");
  }
  std::fclose(f);
}

}  // namespace

TestPKI MakeTestPKI(const std::string& dir, const std::string& prefix, const std::string& ca_name,
                    const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  Key ca_key = newKey();
  Cert ca = newCert(ca_key.get(), ca_name, 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the server certificate asks for "keyid", which reads it.
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign the authority");

  Key key = newKey();
  Cert cert = newCert(key.get(), "vpndeck test backend", 2);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string names;
  for (const std::string& d : dns) names += (names.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : ips) names += (names.empty() ? "IP:" : ",IP:") + ip;
  addExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
  if (!names.empty()) addExtension(cert.get(), ca.get(), NID_subject_alt_name, names);
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign the server certificate");

  TestPKI out{dir + "/" + prefix + "ca.pem", dir + "/" + prefix + "server.pem",
              dir + "/" + prefix + "server.key"};
  writePEM(out.ca_file, ca.get(), nullptr);
  writePEM(out.cert_file, cert.get(), nullptr);
  writePEM(out.key_file, nullptr, key.get());
  return out;
}

}  // namespace testsupport
