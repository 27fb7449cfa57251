// A real nginx on loopback for HTTPS client tests, started and stopped by the test.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/certificate_files.hpp"

namespace nv::testing {

class Nginx {
 public:
  // servers: nginx "server { ... }" blocks; @CERT@, @KEY@ and @ROOT@ are filled in.
  Nginx(const CertificateFiles& pki, const std::string& servers);
  ~Nginx();
  bool ok() const { return pid_ > 0; }
  const std::string& root() const { return root_; }

 private:
  std::string dir_, root_;
  pid_t pid_ = -1;
};

}  // namespace nv::testing
