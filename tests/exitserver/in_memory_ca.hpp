// Certificates made in memory at test start: a CA and leaf certificates it signs, all P-256.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;
struct x509_st;

namespace nv::testing::h2 {

class InMemoryCA {
 public:
  explicit InMemoryCA(const std::string& commonName = "Neravel Test CA");
  ~InMemoryCA();
  InMemoryCA(const InMemoryCA&) = delete;
  InMemoryCA& operator=(const InMemoryCA&) = delete;

  const std::string& certPEM() const { return certPEM_; }

  struct Leaf {
    std::string certPEM;  // leaf only
    std::string keyPEM;
  };
  // DNS names, and IP literals written as text, go into the subject alternative names.
  Leaf issue(const std::vector<std::string>& names) const;

 private:
  evp_pkey_st* key_ = nullptr;
  x509_st* cert_ = nullptr;
  std::string certPEM_;
};

}  // namespace nv::testing::h2
