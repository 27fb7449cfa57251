// The embedded domestic routing list, built once per process and shared read-only.
#pragma once

#include <memory>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/ip.hpp"

namespace nv::rupolicy {

class Policy {
 public:
  virtual ~Policy() = default;
  virtual bool Domain(std::string_view name) const = 0;
  virtual bool IP(const IPAddr& address) const = 0;
};

Result<std::shared_ptr<const Policy>> Load();

}  // namespace nv::rupolicy
