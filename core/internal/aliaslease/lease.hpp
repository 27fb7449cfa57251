// The alias block lease of an engine's state directory.
#pragma once

#include <memory>
#include <string>

#include "core/base/error.hpp"

namespace nv::aliaslease {

class Lease {
 public:
  explicit Lease(std::string dir) : dir_(std::move(dir)) {}
  // Releases the directory; idempotent.
  void Close() {}
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

Result<std::shared_ptr<Lease>> Open(const std::string& stateDir);

}  // namespace nv::aliaslease
