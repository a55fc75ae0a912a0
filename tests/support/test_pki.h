// Certificates made at test time with OpenSSL: a throw-away certificate authority and a server
// certificate it signs for the names and addresses given, written as PEM files into a directory.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct TestPKI {
  std::string ca_file;    // the authority's certificate: what a client trusts
  std::string cert_file;  // the server's certificate
  std::string key_file;   // the server's private key
};

// Makes a new authority (named `ca_name`) and a server certificate for the DNS names `dns` and
// the IP addresses `ips`, valid from an hour ago for a day, in `dir` (files prefixed with
// `prefix`). Aborts the test program when OpenSSL fails.
TestPKI MakeTestPKI(const std::string& dir, const std::string& prefix, const std::string& ca_name,
                    const std::vector<std::string>& dns, const std::vector<std::string>& ips);

}  // namespace testsupport
