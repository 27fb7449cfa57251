// Test certificates made at test start with the openssl command line (in its own process, so
// OpenSSL never enters ours): a CA and a server certificate for the names and addresses given.
#pragma once

#include <string>
#include <vector>

namespace nv::testing {

// The PEM files (and the two CAs' text) in `dir`.
struct CertificateFiles {
  std::string dir;
  std::string caPEM, caFile;
  std::string certFile, keyFile;  // the server's chain and key
  std::string otherCAPEM;         // a CA that signed nothing here

  // names: DNS names and IP literals for the server certificate.
  static CertificateFiles make(const std::string& dir, const std::vector<std::string>& names);
};

// A loopback TCP port that was free a moment ago.
int freePort();
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
// Runs a shell command; throws when it fails.
void run(const std::string& command);

}  // namespace nv::testing
